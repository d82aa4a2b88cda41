#pragma once
// The independent reference of a page's links and of web addresses, tests/support/webmodel.py
// (Python's html.parser and urllib.parse), asked from the tests in one run of Python per call.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace sornex_test {

// The model's answers to a list of requests (objects as webmodel.answer() takes them: "op" and
// its arguments), in the same order. Empty, with failure set, when the model did not run.
QJsonArray askWebModel(const QJsonArray& requests, QString* failure);

// Every *.html below folder as the page siteUrl + "/" + its relative path: an object keyed by
// the relative path, each value {"base", "links": [[kind, value], ...], "resolved": [...]}.
QJsonObject webModelCorpus(const QString& folder, const QString& siteUrl, QString* failure);

} // namespace sornex_test
