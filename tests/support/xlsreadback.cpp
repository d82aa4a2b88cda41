#include "support/xlsreadback.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>

#include "support/testsupport.h"

namespace sornex_test {

XlsReadback readXls(const QString& path, bool containerOnly)
{
    XlsReadback result;
    QProcess python;
    python.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList arguments{sourceDir() + QStringLiteral("/tests/support/xlsreadback.py")};
    if (containerOnly)
        arguments << QStringLiteral("--container");
    python.start(systemPython(), arguments << path);
    if (!python.waitForFinished(600000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        result.failure = QStringLiteral("reader did not run: ") + python.errorString() + QStringLiteral(" ") +
                         QString::fromUtf8(python.readAllStandardError());
        return result;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(python.readAllStandardOutput(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        result.failure = QStringLiteral("reader output is no JSON object: ") + error.errorString();
        return result;
    }
    const QJsonObject root = doc.object();
    result.failure = root.value(QStringLiteral("error")).toString();
    for (const QJsonValue& p : root.value(QStringLiteral("problems")).toArray())
        result.problems << p.toString();
    result.container = root.value(QStringLiteral("container")).toObject();
    for (const QJsonValue& s : root.value(QStringLiteral("sheets")).toArray()) {
        const QJsonObject sheet = s.toObject();
        result.sheets.push_back(
            {sheet.value(QStringLiteral("name")).toString(), sheet.value(QStringLiteral("rows")).toArray()});
    }
    return result;
}

QString sheetsDiffer(const XlsReadback& read, const QJsonArray& expected)
{
    if (read.sheets.size() != expected.size())
        return QStringLiteral("%1 sheets, expected %2").arg(read.sheets.size()).arg(expected.size());
    for (int s = 0; s < expected.size(); ++s) {
        const QJsonObject want = expected.at(s).toObject();
        const XlsSheet& got = read.sheets.at(s);
        const QString name = want.value(QStringLiteral("name")).toString();
        if (got.name != name)
            return QStringLiteral("sheet %1 is named '%2', expected '%3'").arg(s).arg(got.name, name);
        const QJsonArray rows = want.value(QStringLiteral("rows")).toArray();
        if (got.rows.size() != rows.size())
            return QStringLiteral("sheet '%1' has %2 rows, expected %3")
                .arg(name)
                .arg(got.rows.size())
                .arg(rows.size());
        for (int r = 0; r < rows.size(); ++r) {
            if (got.rows.at(r) != rows.at(r)) {
                const auto shown = [](const QJsonValue& v) {
                    QString text = QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
                    if (text.size() > 200)
                        text = text.left(200) + QStringLiteral("...");
                    return text;
                };
                return QStringLiteral("sheet '%1' row %2 is %3, expected %4")
                    .arg(name)
                    .arg(r)
                    .arg(shown(got.rows.at(r)), shown(rows.at(r)));
            }
        }
    }
    return QString();
}

QJsonArray textRow(const QStringList& cells)
{
    QJsonArray row;
    for (const QString& c : cells)
        row.append(c);
    return row;
}

} // namespace sornex_test
