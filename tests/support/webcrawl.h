#pragma once
// What the end-to-end tests of a web task share (test_webtask on a file store, test_pgharvest on
// PostgreSQL): sornex-harvest as a process of its own, the independent model of a crawl
// (tests/support/sitemodel.py), nginx's access log read as the requests a crawl made, and how
// stored or printed findings and logged requests differ from what the model predicts.

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVector>

namespace sornex_test {

class NginxServer;

struct Finding
{
    QString data;
    QString url;
    QString kwd;
    qint64 depth = 0;
    bool operator<(const Finding& o) const;
    bool operator==(const Finding& o) const;
};

// One finding a line, for failure messages.
QString describe(const QVector<Finding>& findings);
// Standard output's tab-separated lines (data, page, keyword), each field unescaped (\\, \t, \n,
// \r), depth 0; a line of another shape gives a finding whose keyword says so.
QVector<Finding> printedFindings(const QByteArray& out);
// Sorted, depths set to 0: standard output does not show them.
QVector<Finding> withoutDepth(QVector<Finding> findings);

// The harvester as a process of its own, in a scratch folder; killed if still running at the end.
class Harvester
{
public:
    explicit Harvester(const QString& folder);
    ~Harvester();
    Harvester(const Harvester&) = delete;
    Harvester& operator=(const Harvester&) = delete;

    bool start(const QStringList& args);
    // Waits until it has ended; false when it is still running after timeoutMs.
    bool finish(int timeoutMs = 120000);
    // What it has written so far (also kept for out() and err()).
    void collect();
    void signal(int signo) const;
    bool exited(int status) const;
    const QByteArray& out() const { return m_out; }
    const QByteArray& err() const { return m_err; }
    QString report() const;

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// What sitemodel.py predicts for a crawl.
struct SiteModel
{
    QString failure;
    QStringList requests; // "GET <address>", in the order the model made them
    QJsonObject pages;    // address: {depth, outcome, final, findings}
    QJsonObject findings; // text: {depth, pages}
    int dropped = 0;
    int kept = 0; // kept out by robots.txt

    int failed() const; // pages that got an HTTP error status
};

// The model's crawl of the site in root as the table (rules.json's layout) says nginx sends it,
// answered on the origins (scheme://host:port); options are the harvester's --robots and
// --same-site, which the model takes alike.
SiteModel crawlModel(const QString& table, const QString& root, const QStringList& origins, int depth,
                     const QString& pattern, const QStringList& seeds, const QStringList& options = {});

// Lines in the access log of a server that logs host names (NginxServer::logHostNames()).
int accessLogLines(const NginxServer& web);
// The requests logged since line `from`, as "<method> http://<host>:<port><target>", once at least
// `atLeast` have been logged (nginx writes a line once the response is done, or given up); the
// bytes of each body sent to *bytes.
QStringList loggedRequests(const NginxServer& web, int from, int atLeast = 0, QVector<qint64>* bytes = nullptr);

// The requests of a run that were not the one expected each: missing, repeated, or not expected at
// all; empty when they are the same.
QString requestsDiffer(const QStringList& got, const QStringList& expected);
// How stored findings differ from the model's: each stored once, no keyword, the model's depth and
// one of the pages it allows; empty when they agree.
QString findingsDiffer(const QVector<Finding>& stored, const QJsonObject& model);

} // namespace sornex_test
