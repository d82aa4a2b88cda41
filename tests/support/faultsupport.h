#pragma once
// Helpers of the fault tests (tests/test_faults_*.cpp): whole tasks driven through the main window
// with the data store read back directly, generated sites, a server with an endless body, and the
// process's peak memory.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

class MyMainForm;

namespace sornex_test {

class NginxServer;

// True in a build with AddressSanitizer or ThreadSanitizer, whose memory use and speed differ.
bool sanitizedBuild();

// ---- data store (the file sornex::l_cfg names, or the one given) ----------------------------------

void storeValue(const QString& key, const rapidjson::Value& value, const QString& file = QString());
void storeText(const QString& key, const QString& text, const QString& file = QString());
void storeInt(const QString& key, qint64 value, const QString& file = QString());
// The stored value, or JSON null when it cannot be read.
rapidjson::Document readValue(const QString& key, const QString& file = QString());
QString readJsonText(const QString& key, const QString& file = QString());
std::set<QString> datalistKeys(const QString& file = QString());
// A queue of entries {url, source_kwd, depth} as the workers store it.
rapidjson::Document queueOf(const QStringList& urls, const QString& kwd = QString(), qint64 depth = 1);
// Runs SQL on a store file with the sqlite3 shell; its standard output, trimmed.
QString sqlite3Shell(const QString& file, const QString& sql, bool* ok = nullptr);

// ---- tasks --------------------------------------------------------------------------------------

// Presses Extract and waits until no worker runs any more.
bool runTask(MyMainForm& window, int timeoutMs = 180000);

// One task run by runTask with both console streams captured.
struct TaskRun
{
    bool ended = false;
    QByteArray out;
    QByteArray err;
};
TaskRun runCaptured(MyMainForm& window);
// The lines of a console capture that contain needle.
QStringList linesWith(const QByteArray& console, const QString& needle);
// The descriptions of the workers' error lines ("thread <tid> error: [<page>: ]<description>"), in
// order, without the page.
QStringList errorDescriptions(const QByteArray& console);

// ---- generated sites ----------------------------------------------------------------------------

// A tree of pages below /<folder>/: page "0" links to "0.0" ... "0.<branching-1>" and so on down to
// `levels` levels; every page holds the address u<id>@<domain> and is linked from exactly one
// page. padding bytes of filler text make each page larger (and slower under a rate limit).
struct SiteTree
{
    QString folder;
    QString domain;
    std::map<QString, int> levelOf; // page id -> level (1 for the root)
    QString rootUrl;
    QString finding(const QString& id) const { return QStringLiteral("u") + id + QLatin1Char('@') + domain; }
    std::set<QString> findingsDownTo(int level) const;
};
SiteTree writeSiteTree(const NginxServer& web, const QString& folder, const QString& domain, int branching, int levels,
                       int padding = 0);

// ---- servers ------------------------------------------------------------------------------------

// Answers every request on 127.0.0.1 with "200 OK", headers without a length, and then a body that
// never ends (chunk repeated) until the client hangs up.
class EndlessServer final
{
public:
    explicit EndlessServer(QByteArray chunk = QByteArray(4096, 'a'));
    ~EndlessServer();
    EndlessServer(const EndlessServer&) = delete;
    EndlessServer& operator=(const EndlessServer&) = delete;

    bool start();
    quint16 port() const { return m_port; }
    // Bytes of body sent to all clients so far.
    qint64 bytesSent() const { return m_sent.load(); }

private:
    void serve(int client);
    QByteArray m_chunk;
    int m_listenFd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<qint64> m_sent{0};
    std::mutex m_mutex;
    std::vector<int> m_clients;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// ---- memory -------------------------------------------------------------------------------------

// Resets the process's peak resident size to its current size (Linux clear_refs); false when the
// kernel refuses.
bool resetPeakMemory();
// The peak resident size since the last reset (VmHWM), and the current one (VmRSS), in KiB.
qint64 peakMemoryKiB();
qint64 currentMemoryKiB();

} // namespace sornex_test
