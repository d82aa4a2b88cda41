#include "support/webcrawl.h"

#include <map>
#include <tuple>

#include <signal.h>
#include <sys/types.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include "support/servers.h"
#include "support/testsupport.h"

namespace sornex_test {

bool Finding::operator<(const Finding& o) const
{
    return std::tie(data, url, kwd, depth) < std::tie(o.data, o.url, o.kwd, o.depth);
}

bool Finding::operator==(const Finding& o) const
{
    return !(*this < o) && !(o < *this);
}

QString describe(const QVector<Finding>& findings)
{
    QStringList out;
    for (const Finding& f : findings)
        out << QStringLiteral("[%1 | %2 | %3 | %4]").arg(f.data, f.url, f.kwd).arg(f.depth);
    return out.join(QLatin1Char('\n'));
}

QVector<Finding> printedFindings(const QByteArray& out)
{
    // Lines end at a line feed: one inside a field is written as \n.
    const auto unescape = [](const QString& field) {
        QString text;
        for (int i = 0; i < field.size(); ++i) {
            if (field[i] != QLatin1Char('\\') || i + 1 == field.size()) {
                text += field[i];
                continue;
            }
            const QChar c = field[++i];
            text += c == QLatin1Char('t')   ? QStringLiteral("\t")
                    : c == QLatin1Char('n') ? QStringLiteral("\n")
                    : c == QLatin1Char('r') ? QStringLiteral("\r")
                                            : QString(c);
        }
        return text;
    };
    QVector<Finding> findings;
    for (const QString& line : QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char('\t'));
        findings.push_back({unescape(f.value(0)), unescape(f.value(1)),
                            f.size() == 3 ? unescape(f.value(2)) : QStringLiteral("<%1 fields>").arg(f.size()), 0});
    }
    return findings;
}

QVector<Finding> withoutDepth(QVector<Finding> findings)
{
    for (Finding& f : findings)
        f.depth = 0;
    std::sort(findings.begin(), findings.end());
    return findings;
}

Harvester::Harvester(const QString& folder)
{
    m_process.setWorkingDirectory(folder);
}

Harvester::~Harvester()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool Harvester::start(const QStringList& args)
{
    m_process.start(harvestPath(), args);
    if (!m_process.waitForStarted(10000))
        return false;
    m_process.closeWriteChannel();
    return true;
}

bool Harvester::finish(int timeoutMs)
{
    waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
    collect();
    return m_process.state() == QProcess::NotRunning;
}

void Harvester::collect()
{
    m_out += m_process.readAllStandardOutput();
    m_err += m_process.readAllStandardError();
}

void Harvester::signal(int signo) const
{
    ::kill(pid_t(m_process.processId()), signo);
}

bool Harvester::exited(int status) const
{
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == status;
}

QString Harvester::report() const
{
    return QStringLiteral("status %1, stderr: %2").arg(m_process.exitCode()).arg(QString::fromUtf8(m_err));
}

int SiteModel::failed() const
{
    int n = 0;
    for (const QJsonValue& p : pages)
        n += p[QStringLiteral("outcome")].toString().startsWith(QLatin1String("HTTP status")) ? 1 : 0;
    return n;
}

SiteModel crawlModel(const QString& table, const QString& root, const QStringList& origins, int depth,
                     const QString& pattern, const QStringList& seeds, const QStringList& options)
{
    QStringList args{sourceDir() + QStringLiteral("/tests/support/sitemodel.py"),
                     QStringLiteral("crawl"),
                     QStringLiteral("--table"),
                     table,
                     QStringLiteral("--root"),
                     root,
                     QStringLiteral("--depth"),
                     QString::number(depth),
                     QStringLiteral("--pattern"),
                     pattern};
    for (const QString& origin : origins)
        args << QStringLiteral("--origin") << origin;
    QProcess python;
    python.start(systemPython(), args + options + seeds);
    SiteModel m;
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        m.failure = QStringLiteral("sitemodel.py failed: ") + QString::fromUtf8(python.readAllStandardError());
        return m;
    }
    const QJsonObject o = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    for (const QJsonValue& r : o[QStringLiteral("requests")].toArray())
        m.requests << QStringLiteral("GET ") + r.toString();
    m.pages = o[QStringLiteral("pages")].toObject();
    m.findings = o[QStringLiteral("findings")].toObject();
    m.dropped = o[QStringLiteral("dropped")].toInt();
    m.kept = o[QStringLiteral("kept")].toInt();
    return m;
}

int accessLogLines(const NginxServer& web)
{
    return int(web.accessLog().count(QLatin1Char('\n')));
}

QStringList loggedRequests(const NginxServer& web, int from, int atLeast, QVector<qint64>* bytes)
{
    const auto lines = [&] { return web.accessLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(from); };
    waitUntil([&] { return lines().size() >= atLeast; }, 10000);
    QTest::qWait(200);
    static const QRegularExpression format(
        QStringLiteral("^\\S+ (\\d+) \"(\\S+) (\\S+) [^\"]*\" \\d+ (\\d+) \".*\" \".*\" (\\S+)$"));
    // nginx logs a double quote, a backslash and bytes outside printable ASCII of a request line
    // as \xHH: the request as it was sent.
    static const QRegularExpression escape(QStringLiteral("\\\\x([0-9A-F]{2})"));
    const auto unescaped = [](QString target) {
        for (QRegularExpressionMatch e = escape.match(target); e.hasMatch();
             e = escape.match(target, e.capturedStart() + 1))
            target.replace(e.capturedStart(), e.capturedLength(), QChar(e.captured(1).toInt(nullptr, 16)));
        return target;
    };
    QStringList out;
    for (const QString& line : lines()) {
        const QRegularExpressionMatch m = format.match(line);
        out << (m.hasMatch() ? QStringLiteral("%1 http://%2:%3%4")
                                   .arg(m.captured(2), m.captured(5), m.captured(1), unescaped(m.captured(3)))
                             : QStringLiteral("unread log line: ") + line);
        if (bytes)
            bytes->push_back(m.captured(4).toLongLong());
    }
    return out;
}

QString requestsDiffer(const QStringList& got, const QStringList& expected)
{
    std::map<QString, int> count;
    for (const QString& r : got)
        ++count[r];
    QStringList problems;
    for (const QString& r : expected) {
        const int n = count[r];
        if (n != 1)
            problems << QStringLiteral("%1 times: %2").arg(n).arg(r);
        count.erase(r);
    }
    for (const auto& [r, n] : count)
        problems << QStringLiteral("%1 times, not in the model: %2").arg(n).arg(r);
    return problems.join(QLatin1Char('\n'));
}

QString findingsDiffer(const QVector<Finding>& stored, const QJsonObject& model)
{
    QStringList problems;
    QSet<QString> seen;
    for (const Finding& f : stored) {
        if (seen.contains(f.data))
            problems << QStringLiteral("stored twice: ") + f.data;
        seen.insert(f.data);
        const QJsonObject m = model.value(f.data).toObject();
        const QJsonArray pages = m.value(QStringLiteral("pages")).toArray();
        if (m.isEmpty() || !pages.contains(f.url) || m.value(QStringLiteral("depth")).toInt() != f.depth ||
            !f.kwd.isEmpty()) {
            QStringList allowed;
            for (const QJsonValue& p : pages)
                allowed << p.toString();
            problems << QStringLiteral("%1 stored from %2 at depth %3%4; the model: %5")
                            .arg(f.data, f.url)
                            .arg(f.depth)
                            .arg(f.kwd.isEmpty() ? QString() : QStringLiteral(" with keyword ") + f.kwd)
                            .arg(m.isEmpty() ? QStringLiteral("no such finding")
                                             : QStringLiteral("depth %1 from %2")
                                                   .arg(m.value(QStringLiteral("depth")).toInt())
                                                   .arg(allowed.join(QStringLiteral(" or "))));
        }
    }
    for (auto it = model.begin(); it != model.end(); ++it) {
        if (!seen.contains(it.key()))
            problems << QStringLiteral("not stored: %1 (on %2)")
                            .arg(it.key(), it.value()[QStringLiteral("pages")].toArray().first().toString());
    }
    return problems.join(QLatin1Char('\n'));
}

} // namespace sornex_test
