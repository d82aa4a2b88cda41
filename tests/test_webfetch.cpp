// The web fetcher against a real nginx on loopback: pages in legacy encodings declared by header,
// by meta and by byte-order mark, compressed responses, responses that are not text dropped after
// their headers (nginx's access log shows how little it sent), the size cap, redirects with every
// hop reported or refused, failures with their short reasons, and the request line that carries
// exactly the address's normal form (directly and through tinyproxy).

#include <atomic>
#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include "support/capture.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "utils/net/pagefetch.h"
#include "utils/net/webfetch.h"

using namespace sornex_test;
using namespace sornex::net;
using sornex::text::EncodingSource;

namespace {

// An empty ProxyEntry, passed wherever a fetch should go straight to the server;
// requestTargetAsSerialized copies it and replaces it only in its proxied rows.
const sornex::net::ProxyEntry direct{};

// Copies a std::string's bytes into a QByteArray so QCOMPARE can compare and print fetched bodies;
// the length comes from size(), so zero bytes inside a body are kept rather than ending the copy.
QByteArray q(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

// Keeps the order of the list, so a whole redirect chain can be checked against its expected hops
// in one QCOMPARE.
QStringList qs(const std::vector<std::string>& list)
{
    QStringList out;
    for (const std::string& s : list)
        out << QString::fromStdString(s);
    return out;
}

// The bytes nginx's access log says it sent for the last request line containing needle.
qint64 bytesSent(const NginxServer& web, const QString& needle)
{
    // Stays -1 when no line holds the needle or none matches the pattern, so the callers' checks
    // of sent > 0 or sent >= 0 fail on an empty or unexpected log instead of passing.
    qint64 sent = -1;
    // Every matching line overwrites sent, so the last request for the path wins and earlier
    // requests for the same path in the shared log do not count.
    for (const QString& line : web.accessLog().split(QLatin1Char('\n'))) {
        if (!line.contains(needle))
            continue;
        // Anchors on the quote that closes the request line, then the status and the byte count,
        // as in "GET /x HTTP/1.1" 200 1234 "; capture 1 is the 1234.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\" \\d+ (\\d+) \"")).match(line);
        if (m.hasMatch())
            sent = m.captured(1).toLongLong();
    }
    return sent;
}

// Compresses by piping the bytes through Python's gzip module on stdin and stdout; a failed script
// yields an empty array, which initTestCase rejects.
QByteArray gzip(const QByteArray& bytes)
{
    bool ok = false;
    const QByteArray out =
        runPython(QStringLiteral("import gzip, sys\n"
                                 "sys.stdout.buffer.write(gzip.compress(sys.stdin.buffer.read()))\n"),
                  bytes, &ok);
    return ok ? out : QByteArray();
}

// Creates the parent directory, then gives the file its length with resize and writes no content;
// false if the open or the resize fails.
bool writeSparse(const QString& path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.resize(size);
}

// 50 << 20 is 52,428,800 bytes (50 MiB), so a transfer cut right after its headers leaves nginx
// far short of the whole file.
const qint64 big_size = 50ll << 20;

} // namespace

// All slots share one nginx, configured and started once in initTestCase; its access log
// accumulates across slots, so checks count or search lines for their own paths rather than
// reading the whole log.
class TestWebfetch : public QObject
{
    Q_OBJECT
private:
    NginxServer m_web;
    // The uncompressed content that both compressed pages carry, kept so the fetched bodies can be
    // compared with it.
    QByteArray m_compressible;

    // Builds the server's full address for a literal path.
    QString url(const char* path) const { return m_web.url(QString::fromLatin1(path)); }

private slots:
    void initTestCase()
    {
        // Builds a prefix location that empties nginx's types map, so every file under the prefix
        // is sent with the one given Content-Type, charset included.
        const auto type = [](const char* prefix, const char* type) {
            return QStringLiteral("location ^~ %1 { types {} default_type \"%2\"; }")
                .arg(QLatin1String(prefix), QLatin1String(type));
        };
        m_web.addLocation(type("/latin1/", "text/html; charset=ISO-8859-1"));
        m_web.addLocation(type("/sjis/", "text/html; charset=Shift_JIS"));
        m_web.addLocation(type("/bom/", "text/html; charset=windows-1252"));
        // An empty default_type here is what the encodings rows expect to reach the fetcher as no
        // Content-Type.
        m_web.addLocation(QStringLiteral("location ^~ /untyped/ { types {} default_type \"\"; }"));
        // Only png is mapped, so big.png goes out as image/png while the directory has no other
        // types.
        m_web.addLocation(QStringLiteral("location ^~ /image/ { types { image/png png; } }"));
        // Only the .gz file exists: served compressed to every client (gunzip would decompress it
        // for clients that do not take gzip).
        m_web.addLocation(QStringLiteral("location ^~ /static/ { gzip_static always; gunzip on; }"));
        // gzip_min_length 1 lets even tiny text/plain responses be compressed on the fly.
        m_web.addLocation(
            QStringLiteral("location ^~ /dynamic/ { gzip on; gzip_min_length 1; gzip_types text/plain; }"));
        // The chain /r1 -> /r2 -> /dir/rel -> ../target.html; with absolute_redirect off the last
        // Location goes out relative, so the client must resolve it against /dir/rel to reach
        // /target.html.
        m_web.addLocation(QStringLiteral("location = /r1 { return 302 /r2; }"));
        m_web.addLocation(QStringLiteral("location = /r2 { return 301 /dir/rel; }"));
        m_web.addLocation(QStringLiteral("location = /dir/rel { absolute_redirect off; return 302 ../target.html; }"));
        // Redirects to itself, for the self-loop row of chainEnds.
        m_web.addLocation(QStringLiteral("location = /loop { return 302 /loop; }"));
        // Locations that libcurl would read otherwise than a browser: backslashes, an empty query.
        m_web.addLocation(
            QStringLiteral("location = /dir/back { absolute_redirect off; return 302 \"..\\\\target.html\"; }"));
        // The trailing ? leaves an empty query that a correct client must keep in its next request
        // line.
        m_web.addLocation(QStringLiteral("location = /to-empty-query { return 302 /target.html?; }"));
        // /loop1 and /loop2 redirect to each other, for the two-step loop row.
        m_web.addLocation(QStringLiteral("location = /loop1 { return 302 /loop2; }"));
        m_web.addLocation(QStringLiteral("location = /loop2 { return 301 /loop1; }"));
        // Each hop appends an "a" (/chain/ -> /chain/a -> /chain/aa ...), so the chain never ends
        // and reaches the fetcher's redirect limit.
        m_web.addLocation(QStringLiteral("location ~ ^/chain/([a-z]*)$ { return 302 /chain/$1a; }"));
        // One byte a second: never silent for long, never done.
        m_web.addLocation(QStringLiteral("location = /trickle.html { limit_rate 1; }"));
        // A redirect to a non-http scheme, which the failures rows expect to be rejected with its
        // own reason.
        m_web.addLocation(QStringLiteral("location = /ftp { return 302 ftp://127.0.0.1/file; }"));
        // Any address under /echo/ answers 200 with the same short page whatever its path or
        // query, so the request-target rows need no files.
        m_web.addLocation(QStringLiteral("location ^~ /echo/ { default_type text/html; return 200 \"<p>ok\"; }"));

        // Each page is written as raw bytes in its legacy encoding; encodings_data holds the text
        // each must decode to.
        QVERIFY(m_web.writeDocument(QStringLiteral("latin1/page.html"), "<p>\xC7"
                                                                        "a co\xFBte d\xE9j\xE0</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("meta-1252.html"),
                                    "<html><head><meta charset=\"windows-1252\"></head><p>\x80 \x93ok\x94</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("sjis/page.html"), "<p>\x93\xfa\x96\x7b\x8c\xea</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("meta-sjis.html"),
                                    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">"
                                    "<p>\x93\xfa\x96\x7b\x8c\xea</p>"));
        // Starts with the UTF-8 byte-order mark but sits under /bom/, whose header declares
        // windows-1252.
        QVERIFY(m_web.writeDocument(QStringLiteral("bom/page.html"), "\xEF\xBB\xBF<p>\xE2\x82\xAC caf\xC3\xA9</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("untyped/page"), "<meta charset=koi8-r><p>\xF0\xD2\xC9</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("target.html"), "<p>target</p>"));
        // 4000 bytes at limit_rate 1 take over an hour, so no test can wait for the page to
        // finish.
        QVERIFY(m_web.writeDocument(QStringLiteral("trickle.html"), QByteArray(4000, 'x')));
        QVERIFY(m_web.writeDocument(QStringLiteral("loop.html"), "x"));
        // 45 bytes repeated 2000 times is 90,000 bytes of the same phrase, which gzip shrinks far
        // below the tenth compressedResponses demands.
        m_compressible = QByteArray("<p>compress me, compress me, compress me</p>\n").repeated(2000);
        const QByteArray packed = gzip(m_compressible);
        QVERIFY(!packed.isEmpty());
        // Only the .gz file is written, so the uncompressed /static/page.html does not exist on
        // disk.
        QVERIFY(m_web.writeDocument(QStringLiteral("static/page.html.gz"), packed));
        QVERIFY(m_web.writeDocument(QStringLiteral("dynamic/page.txt"), m_compressible));
        // 3 MiB of 'a', three times the 1 MiB cap that sizeCap sets.
        QVERIFY(m_web.writeDocument(QStringLiteral("large.txt"), QByteArray(3 << 20, 'a')));
        // Both 50 MiB files are sparse, so the drop-after-headers rows cost little disk on file
        // systems that support sparse files.
        QVERIFY(writeSparse(m_web.documentRoot() + QStringLiteral("/big.bin"), big_size));
        QVERIFY(writeSparse(m_web.documentRoot() + QStringLiteral("/image/big.png"), big_size));
        // Started only after every location and document is in place.
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
    }

    // The encoding of each page as a browser finds it, and its text decoded.
    void encodings_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("encoding");
        // The EncodingSource is stored as int so the column needs no metatype registration.
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("text");
        // Each row is named by its path so a failing row shows which page broke.
        auto row = [](const char* path, const char* encoding, EncodingSource source, const QString& text) {
            QTest::newRow(path) << QString::fromLatin1(path) << QString::fromLatin1(encoding) << int(source) << text;
        };
        row("/latin1/page.html", "windows-1252", EncodingSource::ContentType,
            QStringLiteral("<p>\u00c7a co\u00fbte d\u00e9j\u00e0</p>"));
        row("/meta-1252.html", "windows-1252", EncodingSource::MetaPrescan,
            QStringLiteral("<html><head><meta charset=\"windows-1252\"></head><p>\u20ac \u201cok\u201d</p>"));
        row("/sjis/page.html", "Shift_JIS", EncodingSource::ContentType, QStringLiteral("<p>\u65e5\u672c\u8a9e</p>"));
        row("/meta-sjis.html", "Shift_JIS", EncodingSource::MetaPrescan,
            QStringLiteral("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">"
                           "<p>\u65e5\u672c\u8a9e</p>"));
        // The header says windows-1252, the author saved UTF-8 with a mark: the mark wins.
        row("/bom/page.html", "UTF-8", EncodingSource::ByteOrderMark, QStringLiteral("<p>\u20ac caf\u00e9</p>"));
        // No Content-Type at all: text, and the prescan applies.
        row("/untyped/page", "KOI8-R", EncodingSource::MetaPrescan,
            QStringLiteral("<meta charset=koi8-r><p>\u041f\u0440\u0438</p>"));
    }

    void encodings()
    {
        QFETCH(QString, path);
        QFETCH(QString, encoding);
        QFETCH(int, source);
        QFETCH(QString, text);
        // fetch_page both fetches and decodes, so the detected encoding, its source and the
        // decoded text can be checked together.
        WebFetcher fetcher;
        const WebPage page = fetch_page(fetcher, m_web.url(path).toStdString(), direct);
        QCOMPARE(int(page.fetch.outcome), int(FetchOutcome::Fetched));
        QCOMPARE(QString::fromLatin1(sornex::text::encoding_name(page.encoding.encoding).data()), encoding);
        QCOMPARE(int(page.encoding.source), source);
        QCOMPARE(QString::fromUtf8(q(page.text)), text);
        // Only the /untyped/ page, which has no Content-Type, is expected to come back with html
        // false.
        QCOMPARE(page.fetch.html, !path.startsWith(QLatin1String("/untyped/")));
    }

    void compressedResponses_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("gzip_static only") << QStringLiteral("/static/page.html");
        QTest::newRow("gzip on the fly") << QStringLiteral("/dynamic/page.txt");
    }

    void compressedResponses()
    {
        QFETCH(QString, path);
        WebFetcher fetcher;
        // The fetcher is expected to undo the gzip content encoding itself, so the body must equal
        // the uncompressed original.
        const FetchResult r = fetcher.fetch(m_web.url(path).toStdString(), direct);
        QCOMPARE(q(r.body), m_compressible);
        // The access log is written after the response, so the test waits for the line before
        // reading its byte count.
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET %1 HTTP/1.1\" 200").arg(path)));
        const qint64 sent = bytesSent(m_web, path);
        // A byte count under a tenth of 90,000 (below 9,000) proves the page crossed the wire
        // compressed.
        QVERIFY2(sent > 0 && sent < m_compressible.size() / 10, qPrintable(QString::number(sent)));
    }

    // A 50 MB binary is dropped once its headers are in: the transfer is cut, so nginx sent only
    // what the socket buffers took.
    void notTextDroppedAfterHeaders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("type");
        QTest::newRow("octet-stream") << QStringLiteral("/big.bin") << QStringLiteral("application/octet-stream");
        QTest::newRow("image") << QStringLiteral("/image/big.png") << QStringLiteral("image/png");
    }

    void notTextDroppedAfterHeaders()
    {
        QFETCH(QString, path);
        QFETCH(QString, type);
        WebFetcher fetcher;
        const WebPage page = fetch_page(fetcher, m_web.url(path).toStdString(), direct);
        // The outcome is NotText, yet content_type is still filled in from the headers that did
        // arrive.
        QCOMPARE(int(page.fetch.outcome), int(FetchOutcome::NotText));
        QCOMPARE(QString::fromStdString(page.fetch.content_type), type);
        QVERIFY(page.fetch.body.empty() && page.text.empty());
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET %1 HTTP/1.1\" 200").arg(path)));
        const qint64 sent = bytesSent(m_web, path);
        qInfo("nginx sent %lld of %lld bytes", sent, big_size);
        // Less than a fifth of 50 MiB (under 10,485,760 bytes) shows the transfer was cut early
        // rather than read and discarded.
        QVERIFY2(sent >= 0 && sent < big_size / 5, qPrintable(QString::number(sent)));
    }

    void textTypes_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("text");
        // An empty type and an unknown one count as text, so pages with no or odd types are still
        // read.
        for (const char* t :
             {"text/html; charset=utf-8", "TEXT/CSV", "application/xhtml+xml", "application/xml", "application/rss+xml",
              "application/ld+json", "application/json", "application/javascript", "", "nonsense"})
            QTest::newRow(t) << QString::fromLatin1(t) << true;
        // The last row's parameter names text/html, yet the type must stay not text, so only the
        // media type itself may decide.
        for (const char* t : {"application/octet-stream", "image/png", "application/pdf", "video/mp4",
                              "application/zip; name=\"text/html\""})
            QTest::newRow(t) << QString::fromLatin1(t) << false;
    }

    void textTypes()
    {
        QFETCH(QString, type);
        QFETCH(bool, text);
        // Calls the classifier directly, with no request made.
        QCOMPARE(is_text_content_type(type.toStdString()), text);
    }

    // A body past the cap: the first max bytes, marked as cut.
    void sizeCap()
    {
        FetchOptions options;
        // A 1 MiB cap against the 3 MiB file.
        options.max_body_bytes = 1 << 20;
        WebFetcher fetcher(options);
        const FetchResult r = fetcher.fetch(url("/large.txt").toStdString(), direct);
        QCOMPARE(int(r.outcome), int(FetchOutcome::Fetched));
        QVERIFY(r.truncated);
        // The body is exactly the first 1,048,576 bytes, so the cut falls on the cap and not on
        // some buffer boundary.
        QCOMPARE(q(r.body), QByteArray(1 << 20, 'a'));
        // With default options the whole 3 MiB arrives uncut, so the default cap lies above 3 MiB.
        const FetchResult small = WebFetcher().fetch(url("/large.txt").toStdString(), direct);
        QVERIFY(!small.truncated);
        QCOMPARE(small.body.size(), std::size_t(3 << 20));
    }

    // Every hop is requested and reported in order; the relative Location of the last redirect is
    // resolved against its own address, as curl does.
    void redirectsReported()
    {
        // Collects every address the hop callback is asked about, in order.
        QStringList asked;
        WebFetcher fetcher;
        const FetchResult r = fetcher.fetch(url("/r1").toStdString(), direct, [&](const std::string& next) {
            asked << QString::fromStdString(next);
            return HopDecision::Go;
        });
        QCOMPARE(int(r.outcome), int(FetchOutcome::Fetched));
        // requested includes the starting address while the callback is asked only about later
        // hops, hence hops.mid(1).
        const QStringList hops = {url("/r1"), url("/r2"), url("/dir/rel"), url("/target.html")};
        QCOMPARE(qs(r.requested), hops);
        QCOMPARE(asked, hops.mid(1));
        QCOMPARE(QString::fromStdString(r.url), url("/target.html"));
        QCOMPARE(q(r.body), QByteArray("<p>target</p>"));
    }

    void hopRefused()
    {
        const QString seen = url("/dir/rel");
        // Counts from before this fetch, since the shared log may already hold requests from other
        // slots.
        const int before = m_web.countAccessLines(QStringLiteral("\"GET /dir/rel "));
        const int r2_before = m_web.countAccessLines(QStringLiteral("\"GET /r2 "));
        WebFetcher fetcher;
        const FetchResult r = fetcher.fetch(url("/r1").toStdString(), direct, [&](const std::string& next) {
            // Only /dir/rel is reported as already fetched; every other hop may go.
            return QString::fromStdString(next) != seen ? HopDecision::Go : HopDecision::AlreadyFetched;
        });
        QCOMPARE(int(r.outcome), int(FetchOutcome::AlreadyFetched));
        QCOMPARE(qs(r.requested), QStringList({url("/r1"), url("/r2")}));
        QCOMPARE(QString::fromStdString(r.refused), seen);
        // Waiting for the /r2 line first ensures the log has caught up with this fetch; only then
        // does an unchanged /dir/rel count prove the refused hop was never requested.
        QVERIFY(waitUntil([&] { return m_web.countAccessLines(QStringLiteral("\"GET /r2 ")) > r2_before; }, 5000));
        QCOMPARE(m_web.countAccessLines(QStringLiteral("\"GET /dir/rel ")), before);
    }

    // A redirect back to an address of the same fetch ends it there: no address twice. Refuse and
    // Stop end it as the caller says, without the hop's request.
    void chainEnds_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("decision"); // for the hop to /r2 or /loop2
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QStringList>("requested");
        QTest::newRow("self loop") << url("/loop") << int(HopDecision::Go) << int(FetchOutcome::AlreadyFetched)
                                   << QStringList{url("/loop")};
        QTest::newRow("two-step loop") << url("/loop1") << int(HopDecision::Go) << int(FetchOutcome::AlreadyFetched)
                                       << QStringList{url("/loop1"), url("/loop2")};
        QTest::newRow("refused") << url("/r1") << int(HopDecision::Refuse) << int(FetchOutcome::Refused)
                                 << QStringList{url("/r1")};
        QTest::newRow("stopped") << url("/r1") << int(HopDecision::Stop) << int(FetchOutcome::Stopped)
                                 << QStringList{url("/r1")};
    }
    void chainEnds()
    {
        QFETCH(QString, address);
        QFETCH(int, decision);
        QFETCH(int, outcome);
        QFETCH(QStringList, requested);
        WebFetcher fetcher;
        // The row's decision applies only to the hop to /r2 or /loop2 and every other hop goes; in
        // the loop rows that decision is Go as well, so the fetcher must end those chains on a
        // repeated address by itself.
        const FetchResult r = fetcher.fetch(address.toStdString(), direct, [&](const std::string& next) {
            return next == url("/r2").toStdString() || next == url("/loop2").toStdString() ? HopDecision(decision)
                                                                                           : HopDecision::Go;
        });
        QCOMPARE(int(r.outcome), outcome);
        QCOMPARE(qs(r.requested), requested);
    }

    // A page that never ends: --max-time ends it however steadily its bytes come; a stop asked for
    // while it runs ends it within about a second, as Stopped.
    void slowPageBounded()
    {
        FetchOptions options;
        // A two-second overall limit on a page that keeps sending, so a per-read timeout alone
        // would never end it.
        options.max_time_seconds = 2;
        QElapsedTimer clock;
        clock.start();
        try {
            WebFetcher(options).fetch(url("/trickle.html").toStdString(), direct);
            QFAIL("no error");
        } catch (const FetchError& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("timeout: the page took longer than 2 s (--max-time)"));
        }
        // Six seconds leaves room for connection and teardown around the two-second limit.
        QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));

        FetchOptions stoppable;
        std::atomic<bool> stop{false};
        // The fetcher polls this callback; the stopper thread sets the flag after 1.5 s while the
        // trickle page is still running.
        stoppable.cancelled = [&stop] { return stop.load(); };
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            stop = true;
        });
        clock.restart();
        const FetchResult r = WebFetcher(stoppable).fetch(url("/trickle.html").toStdString(), direct);
        // Joined before the checks so the thread never outlives the stop flag it writes.
        stopper.join();
        QCOMPARE(int(r.outcome), int(FetchOutcome::Stopped));
        // Under 5 seconds from a stop at 1.5 s shows the fetch reacts soon after the flag is set.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("requested");
        QTest::newRow("404") << url("/missing.html") << QStringLiteral("HTTP status 404") << 1;
        // 31 addresses were requested: the start plus 30 followed redirects, and the redirect
        // after those ends the fetch with this reason.
        QTest::newRow("endless redirects") << url("/chain/") << QStringLiteral("more than 30 redirects") << 31;
        QTest::newRow("redirect to ftp") << url("/ftp")
                                         << QStringLiteral("not fetched: the address ftp://127.0.0.1/file is "
                                                           "neither http nor https")
                                         << 1;
        // The port from freePort is expected to have no listener, so the connection attempt is
        // refused.
        QTest::newRow("nothing listening")
            << QStringLiteral("http://127.0.0.1:%1/").arg(freePort()) << QStringLiteral("connection refused") << 1;
    }

    void failures()
    {
        QFETCH(QString, address);
        QFETCH(QString, reason);
        QFETCH(int, requested);
        WebFetcher fetcher;
        try {
            fetcher.fetch(address.toStdString(), direct);
            QFAIL("no error");
        } catch (const FetchError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), reason);
            // The error carries the addresses requested before it failed, so its count is checked
            // as well as its reason.
            QCOMPARE(int(e.requested.size()), requested);
        }
    }

    // A server that accepts and then says nothing: the wait for data ends after the timeout.
    void silentServerTimesOut()
    {
        SilentServer silent;
        QVERIFY(silent.start());
        FetchOptions options;
        // A one-second timeout applies to waiting for data, as the silent server never sends any.
        options.timeout_seconds = 1;
        WebFetcher fetcher(options);
        try {
            fetcher.fetch(QStringLiteral("http://127.0.0.1:%1/").arg(silent.port()).toStdString(), direct);
            QFAIL("no error");
        } catch (const FetchError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("timeout: no data for 1 s"));
        }
    }

    // The request line carries the path and query as the address's normal form serializes them,
    // whatever libcurl's own parser would make of them: an empty query kept, the characters the
    // URL Standard leaves raw in a query left raw, dot segments in every spelling removed. Through
    // an HTTP proxy a plain-http page is asked for by its whole address, which the proxy passes on.
    // A redirect's Location is resolved as a browser resolves it, against the address it came from:
    // "..\target.html" from /dir/back is /target.html, and "/target.html?" keeps its empty query.
    void locationReadAsBrowsers()
    {
        WebFetcher fetcher;
        const FetchResult back = fetcher.fetch(url("/dir/back").toStdString(), direct);
        QCOMPARE(int(back.outcome), int(FetchOutcome::Fetched));
        // Reaching /target.html from /dir/back shows the backslash Location resolved as a browser
        // would, up one level from /dir/.
        QCOMPARE(qs(back.requested), QStringList({url("/dir/back"), url("/target.html")}));
        // Counts before the fetch so that earlier requests for the same line in the shared log do
        // not satisfy the wait.
        const int before = m_web.countAccessLines(QStringLiteral("\"GET /target.html? HTTP/1.1\""));
        const FetchResult empty = fetcher.fetch(url("/to-empty-query").toStdString(), direct);
        QCOMPARE(int(empty.outcome), int(FetchOutcome::Fetched));
        QVERIFY2(
            waitUntil(
                [&] { return m_web.countAccessLines(QStringLiteral("\"GET /target.html? HTTP/1.1\"")) == before + 1; },
                5000),
            qPrintable(m_web.accessLog().right(400)));
    }

    void requestTargetAsSerialized_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("proxied");
        for (const bool proxied : {false, true}) {
            const char* via = proxied ? " (proxy)" : "";
            // Each row name gets " (proxy)" appended in the proxied pass, so the six row names
            // stay distinct.
            QTest::addRow("empty query%s", via) << "/echo/empty?"
                                                << "/echo/empty?" << proxied;
            // The characters | ` { } ^ stay raw in the query while " < > ' are percent-encoded in
            // the request line.
            QTest::addRow("raw in a query%s", via) << "/echo/raw?a=|`{}^&b=\"<>'"
                                                   << "/echo/raw?a=|`{}^&b=%22%3C%3E%27" << proxied;
            // %2e%2E counts as a .. segment and removes x/, ./ is dropped, the space becomes %20
            // and the fragment is never sent.
            QTest::addRow("path%s", via) << "/echo/a|b/x/%2e%2E/c d/./y#frag"
                                         << "/echo/a|b/c%20d/y" << proxied;
        }
    }
    void requestTargetAsSerialized()
    {
        QFETCH(QString, path);
        QFETCH(QString, target);
        QFETCH(bool, proxied);
        // Constructed for every row but started only when the row is proxied.
        TinyproxyServer tinyproxy;
        ProxyEntry proxy = direct;
        if (proxied) {
            QVERIFY2(tinyproxy.start(), qPrintable(tinyproxy.error()));
            proxy = read_proxy_entry(QStringLiteral("http://127.0.0.1:%1").arg(tinyproxy.port()).toStdString());
        }
        // The path goes into the address unescaped, so the fetcher's own parsing produces the
        // request target.
        const FetchResult r = WebFetcher().fetch(url(path.toUtf8().constData()).toStdString(), proxy);
        QCOMPARE(r.status, 200L);
        const QString line = QStringLiteral("\"GET %1 HTTP/1.").arg(target);
        QVERIFY2(m_web.waitForAccessLog(line), qPrintable(m_web.accessLog().right(300)));
        // Through the proxy the request line carries the whole absolute address, which the proxy's
        // log must show before the space.
        if (proxied)
            QVERIFY(tinyproxy.waitForLog(QStringLiteral("GET ") + url(target.toUtf8().constData()) + QLatin1Char(' ')));
    }

    // Both fetchers introduce themselves alike.
    void sameUserAgentAsPageFetcher()
    {
        // The two query strings tell the two requests apart in the shared log.
        WebFetcher().fetch(url("/target.html?web").toStdString(), direct);
        sornex::net::PageFetcher().fetch(url("/target.html?page").toStdString(), direct);
        // The PageFetcher request comes second, so once its line is logged the WebFetcher line is
        // expected to be there too.
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("/target.html?page")));
        const auto agent = [&](const QString& needle) {
            for (const QString& line : m_web.accessLog().split(QLatin1Char('\n'))) {
                if (line.contains(needle))
                    return line.section(QLatin1Char('"'), 3, 3);
            }
            return QString();
        };
        // Checked non-empty first, so two missing fields cannot pass as equal.
        QVERIFY(!agent(QStringLiteral("?web")).isEmpty());
        QCOMPARE(agent(QStringLiteral("?web")), agent(QStringLiteral("?page")));
    }
};

// Runs the tests under a Qt main with no GUI application.
QTEST_GUILESS_MAIN(TestWebfetch)
#include "test_webfetch.moc"
