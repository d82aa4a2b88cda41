#include "support/webmodel.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QProcess>

#include "support/testsupport.h"

namespace sornex_test {

namespace {

QJsonDocument runModel(const QStringList& arguments, const QByteArray& input, QString* failure)
{
    QProcess python;
    python.setProcessChannelMode(QProcess::SeparateChannels);
    python.start(systemPython(), QStringList{sourceDir() + QStringLiteral("/tests/support/webmodel.py")} + arguments);
    python.write(input);
    python.closeWriteChannel();
    if (!python.waitForFinished(600000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        *failure = QStringLiteral("webmodel.py did not run: ") + python.errorString() + QLatin1Char(' ') +
                   QString::fromUtf8(python.readAllStandardError());
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(python.readAllStandardOutput(), &error);
    if (error.error != QJsonParseError::NoError)
        *failure = QStringLiteral("webmodel.py wrote no JSON: ") + error.errorString();
    return doc;
}

} // namespace

QJsonArray askWebModel(const QJsonArray& requests, QString* failure)
{
    return runModel({QStringLiteral("batch")}, QJsonDocument(requests).toJson(QJsonDocument::Compact), failure).array();
}

QJsonObject webModelCorpus(const QString& folder, const QString& siteUrl, QString* failure)
{
    return runModel({QStringLiteral("corpus"), folder, siteUrl}, QByteArray(), failure).object();
}

} // namespace sornex_test
