#include "app/docfeed.h"

#include <QXmlStreamReader>

#include "utils/base/trace.h"

namespace docfeed {
namespace {

// Depths of the elements that matter, the root being depth 1.
constexpr int kChannelDepth = 2;
constexpr int kItemDepth = 3;
constexpr int kFieldDepth = 4;

bool is_plain(const QXmlStreamReader& reader, QLatin1String name)
{
    return reader.namespaceUri().isEmpty() && reader.name() == name;
}

// One item being read: which of its two fields have been seen and where their text goes.
struct ItemState
{
    bool active = false;
    bool hasTitle = false;
    bool hasLink = false;
    DocLink doc;
    QString* capture = nullptr; // the field whose text is being collected
    bool collecting = false;    // false once the field's first child element has begun
};

} // namespace

QList<DocLink> select_documents(const QString& xml, int limit)
{
    QList<DocLink> documents;
    QXmlStreamReader reader(xml);
    int depth = 0;
    int taken = 0;
    bool inChannel = false;
    ItemState item;

    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == kChannelDepth) {
                inChannel = is_plain(reader, QLatin1String("channel"));
            } else if (depth == kItemDepth) {
                if (inChannel && taken < limit && is_plain(reader, QLatin1String("item"))) {
                    ++taken;
                    item = ItemState();
                    item.active = true;
                }
            } else if (depth == kFieldDepth && item.active) {
                if (!item.hasTitle && is_plain(reader, QLatin1String("title"))) {
                    item.hasTitle = true;
                    item.capture = &item.doc.title;
                    item.collecting = true;
                } else if (!item.hasLink && is_plain(reader, QLatin1String("link"))) {
                    item.hasLink = true;
                    item.capture = &item.doc.link;
                    item.collecting = true;
                }
            } else if (depth == kFieldDepth + 1) {
                item.collecting = false;
            }
            break;
        case QXmlStreamReader::Characters:
            // CDATA sections arrive here too; comments and processing instructions do not.
            if (depth == kFieldDepth && item.capture && item.collecting)
                item.capture->append(reader.text());
            break;
        case QXmlStreamReader::EndElement:
            if (depth == kFieldDepth) {
                item.capture = nullptr;
                item.collecting = false;
            } else if (depth == kItemDepth && item.active) {
                if (!item.hasTitle || !item.hasLink)
                    throw sornex::Error(sornex::format("feed item {} has no {}", std::to_string(taken),
                                                       item.hasTitle ? "link" : "title"));
                documents.append(item.doc);
                item = ItemState();
            } else if (depth == kChannelDepth) {
                inChannel = false;
            }
            --depth;
            break;
        default:
            break;
        }
    }
    if (reader.hasError())
        throw sornex::Error(sornex::format("feed is not well-formed XML: {} (line {}, column {})",
                                           reader.errorString().toStdString(), std::to_string(reader.lineNumber()),
                                           std::to_string(reader.columnNumber())));
    return documents;
}

} // namespace docfeed
