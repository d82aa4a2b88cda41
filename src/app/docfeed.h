#pragma once
// Reads the help documents feed (RSS 2.0): the items of the channels under the root element, in
// document order, each as its title and link.

#include <QList>
#include <QString>

#include "app/notices.h"

namespace docfeed {

constexpr int max_documents = 7;

// The first `limit` elements item that are direct children of an element channel which is itself a
// direct child of the root, counted across all channels. Names match exactly and only outside any
// XML namespace. title and link are the character data of the item's first direct child of that
// name, up to that child's own first child element, entities resolved and nothing trimmed.
// Throws sornex::Error when the text is not a well-formed XML document or when one of the taken
// items lacks its title or its link.
QList<DocLink> select_documents(const QString& xml, int limit = max_documents);

} // namespace docfeed
