#include "support/faultsupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "forms/ui_main.h"
#include "support/capture.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonwriter.h"

namespace sornex_test {

bool sanitizedBuild()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// ---- data store -----------------------------------------------------------------------------------

namespace {
std::string storePath(const QString& file)
{
    return (file.isEmpty() ? sornex::l_cfg : file).toStdString();
}
} // namespace

void storeValue(const QString& key, const rapidjson::Value& value, const QString& file)
{
    sornex::storage::set_value(storePath(file), key.toStdString(), value);
}

void storeText(const QString& key, const QString& text, const QString& file)
{
    rapidjson::Document d;
    const QByteArray u = text.toUtf8();
    d.SetString(u.constData(), rapidjson::SizeType(u.size()), d.GetAllocator());
    storeValue(key, d, file);
}

void storeInt(const QString& key, qint64 value, const QString& file)
{
    storeValue(key, rapidjson::Value(static_cast<int64_t>(value)), file);
}

rapidjson::Document readValue(const QString& key, const QString& file)
{
    return sornex::storage::get_value(storePath(file), key.toStdString(), rapidjson::Value(rapidjson::kNullType));
}

QString readJsonText(const QString& key, const QString& file)
{
    return QString::fromStdString(sornex::text::json::dumps(readValue(key, file)));
}

std::set<QString> datalistKeys(const QString& file)
{
    std::set<QString> out;
    const rapidjson::Document d = readValue(QStringLiteral("datalist"), file);
    if (d.IsObject()) {
        for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it)
            out.insert(QString::fromUtf8(it->name.GetString(), int(it->name.GetStringLength())));
    }
    return out;
}

rapidjson::Document queueOf(const QStringList& urls, const QString& kwd, qint64 depth)
{
    rapidjson::Document queue(rapidjson::kArrayType);
    auto& alloc = queue.GetAllocator();
    const QByteArray k = kwd.toUtf8();
    for (const QString& url : urls) {
        const QByteArray u = url.toUtf8();
        rapidjson::Value e(rapidjson::kObjectType);
        e.AddMember("url", rapidjson::Value(u.constData(), rapidjson::SizeType(u.size()), alloc), alloc);
        e.AddMember("source_kwd", rapidjson::Value(k.constData(), rapidjson::SizeType(k.size()), alloc), alloc);
        e.AddMember("depth", rapidjson::Value(static_cast<int64_t>(depth)), alloc);
        queue.PushBack(e, alloc);
    }
    return queue;
}

QString sqlite3Shell(const QString& file, const QString& sql, bool* ok)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {file, sql});
    const bool finished = p.waitForFinished(30000);
    if (ok)
        *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// ---- tasks ------------------------------------------------------------------------------------------

bool runTask(MyMainForm& window, int timeoutMs)
{
    QTest::mouseClick(window.ui->pushButton_Extract, Qt::LeftButton);
    return waitUntil([&] { return window.runningWorkers() == 0; }, timeoutMs);
}

TaskRun runCaptured(MyMainForm& window)
{
    TaskRun r;
    FdCapture err(2);
    FdCapture out(1);
    r.ended = runTask(window);
    r.out = out.finish();
    r.err = err.finish();
    return r;
}

QStringList linesWith(const QByteArray& console, const QString& needle)
{
    return QString::fromUtf8(console).split(QLatin1Char('\n')).filter(needle);
}

QStringList errorDescriptions(const QByteArray& console)
{
    // The description follows the page's address, when the failure has a page.
    static const QRegularExpression line(
        QStringLiteral("^thread [0-9a-f]{32} error: (?:[a-z][a-z0-9+.-]*:[^ ]*: )?(.*)$"));
    QStringList out;
    for (const QString& l : QString::fromUtf8(console).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(l);
        if (m.hasMatch())
            out << m.captured(1);
    }
    return out;
}

// ---- generated sites ------------------------------------------------------------------------------

std::set<QString> SiteTree::findingsDownTo(int level) const
{
    std::set<QString> out;
    for (const auto& [id, l] : levelOf) {
        if (l <= level)
            out.insert(finding(id));
    }
    return out;
}

SiteTree writeSiteTree(const NginxServer& web, const QString& folder, const QString& domain, int branching, int levels,
                       int padding)
{
    SiteTree tree;
    tree.folder = folder;
    tree.domain = domain;
    tree.rootUrl = web.url(QLatin1Char('/') + folder + QStringLiteral("/0.html"));
    QByteArray filler;
    while (filler.size() < padding)
        filler += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
    filler.truncate(padding);
    QStringList current{QStringLiteral("0")};
    for (int level = 1; level <= levels; ++level) {
        QStringList next;
        for (const QString& id : current) {
            tree.levelOf[id] = level;
            QByteArray html = "<html><body><p>Contact: " + tree.finding(id).toUtf8() + "</p>\n";
            if (level < levels) {
                for (int c = 0; c < branching; ++c) {
                    const QString child = id + QLatin1Char('.') + QString::number(c);
                    next << child;
                    html += "<a href=\"" +
                            web.url(QLatin1Char('/') + folder + QLatin1Char('/') + child + QStringLiteral(".html"))
                                .toUtf8() +
                            "\">child</a>\n";
                }
            }
            html += "<p>" + filler + "</p></body></html>\n";
            web.writeDocument(folder + QLatin1Char('/') + id + QStringLiteral(".html"), html);
        }
        current = next;
    }
    return tree;
}

// ---- EndlessServer ------------------------------------------------------------------------------------

EndlessServer::EndlessServer(QByteArray chunk) : m_chunk(std::move(chunk)) {}

EndlessServer::~EndlessServer()
{
    m_stopping = true;
    if (m_listenFd >= 0)
        ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (int c : m_clients)
            ::shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : m_threads)
        t.join();
    for (int c : m_clients)
        ::close(c);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

bool EndlessServer::start()
{
    m_listenFd = listenOnLoopback(0, 16, &m_port);
    if (m_listenFd < 0)
        return false;
    m_acceptor = std::thread([this] {
        while (!m_stopping) {
            const int c = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (m_stopping || (errno != EINTR && errno != ECONNABORTED))
                    break;
                continue;
            }
            std::lock_guard<std::mutex> guard(m_mutex);
            m_clients.push_back(c);
            m_threads.emplace_back([this, c] { serve(c); });
        }
    });
    return true;
}

void EndlessServer::serve(int client)
{
    // Read the request head first, so that the client is not answered before it has asked.
    QByteArray request;
    char buf[4096];
    while (!request.contains("\r\n\r\n") && !m_stopping) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, int(n));
    }
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
    if (::send(client, head.constData(), size_t(head.size()), MSG_NOSIGNAL) != head.size())
        return;
    while (!m_stopping) {
        const ssize_t n = ::send(client, m_chunk.constData(), size_t(m_chunk.size()), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        m_sent += n;
    }
}

// ---- memory -----------------------------------------------------------------------------------------

bool resetPeakMemory()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

namespace {
qint64 statusKiB(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}
} // namespace

qint64 peakMemoryKiB()
{
    return statusKiB("VmHWM:");
}

qint64 currentMemoryKiB()
{
    return statusKiB("VmRSS:");
}

} // namespace sornex_test
