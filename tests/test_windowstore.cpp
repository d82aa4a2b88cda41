// The worker's steps on a real store file: what each step leaves stored, and that a step which
// changes nothing (findings already stored or refused by the lists, a page at the depth limit, a
// full queue, a page without links) does not write at all. A write that changes something shows
// in the database file's change counter (header bytes 24..27), which every committing connection
// of any process increments. A write of the same bytes would not: SQLite leaves identical pages
// untouched, but such a write still takes the write lock and reads the whole stored value again.
// So these steps run while another connection holds the write lock: a write would wait for it and
// fail with a trace.

#include <string>
#include <vector>

#include <sqlite3.h>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "crawl/windowstore.h"
#include "support/capture.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace {

const std::string kKnown = "{\"known@site.test\": {\"url\": \"http://first.test/\", \"kwd\": \"k\", \"depth\": 3}, "
                           "\"q\\\"uote@site.test\": {\"url\": \"http://first.test/\", \"kwd\": \"\", \"depth\": 1}}";

QByteArray fileBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

quint32 changeCounter(const std::string& path)
{
    const QByteArray header = fileBytes(path).left(28);
    if (header.size() < 28)
        return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(header.constData()) + 24;
    return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
}

// Stores a text as it stands, as another program could (also as a BLOB, or in a second row of a
// key).
void storeRaw(const std::string& path, const char* key, const std::string& text, bool blob = false)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "create table IF NOT EXISTS configuration (ID INT PRIMARY KEY, field TEXT, value TEXT)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into configuration (field, value) values (?, ?)", -1, &insert, nullptr);
    sqlite3_bind_text(insert, 1, key, -1, SQLITE_TRANSIENT);
    if (blob)
        sqlite3_bind_blob(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
    QCOMPARE(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

// Another connection's write lock (a reserved lock: readers go on, a writer waits and then fails).
class WriteLock
{
public:
    explicit WriteLock(const std::string& path)
    {
        sqlite3_open(path.c_str(), &m_db);
        m_held = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock()
    {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool held() const { return m_held; }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

// Runs a step that must not write while another connection holds the write lock; its traces.
template <typename Step> std::string withoutWriting(const std::string& path, Step step)
{
    const WriteLock lock(path);
    if (!lock.held())
        return "the write lock could not be taken";
    sornex_test::TraceCapture traces;
    step();
    return traces.finish();
}

// Every row as "field=value", in the table's order.
QStringList rows(const std::string& path)
{
    QStringList out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(db, "select field, value from configuration order by rowid", -1, &select, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(select) == SQLITE_ROW)
                out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))) +
                           QLatin1Char('=') +
                           QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return out;
}

// The SQLite kind of each row's value, in the table's order.
QStringList kinds(const std::string& path)
{
    QStringList out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(db, "select typeof(value) from configuration order by rowid", -1, &select, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(select) == SQLITE_ROW)
                out << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return out;
}

std::string queueText(int entries, int depth)
{
    rapidjson::Document queue(rapidjson::kArrayType);
    auto& a = queue.GetAllocator();
    for (int i = 0; i < entries; ++i) {
        rapidjson::Value e(rapidjson::kObjectType);
        e.AddMember("url", rapidjson::Value("http://site.test/" + std::to_string(i) + ".html", a), a);
        e.AddMember("source_kwd", "kw", a);
        e.AddMember("depth", depth, a);
        queue.PushBack(e, a);
    }
    return sornex::text::json::dumps(queue);
}

// A store holding `queue` and `findings` (an empty text leaves the key out).
struct Store
{
    QTemporaryDir dir;
    std::string path;

    Store(const std::string& queue, const std::string& findings)
    {
        path = dir.filePath(QStringLiteral("mydata")).toStdString();
        if (!queue.empty())
            storeRaw(path, "waitlist", queue);
        if (!findings.empty())
            storeRaw(path, "datalist", findings);
    }
};

// What the step did before writes that change nothing were left out: the same step, then the value
// written back whole, as every step did.
QStringList withTheWrite(const std::string& path, const char* key)
{
    sornex::storage::set_value(path, key,
                               sornex::storage::get_value(path, key, rapidjson::Value(rapidjson::kNullType)));
    return rows(path);
}

} // namespace

class TestWindowStore : public QObject
{
    Q_OBJECT
private slots:
    // One merge of a page's findings. `writes` is whether the step must write.
    void mergeFindings_data()
    {
        QTest::addColumn<QByteArray>("stored"); // datalist as stored; empty: never written
        QTest::addColumn<QStringList>("findings");
        QTest::addColumn<QStringList>("refused"); // by the black or white list
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<bool>("writes");
        const QByteArray known = QByteArray::fromStdString(kKnown);
        QTest::newRow("only known findings")
            << known << QStringList{"known@site.test", "q\"uote@site.test"} << QStringList{} << QStringList{} << false;
        QTest::newRow("known or refused") << known << QStringList{"known@site.test", "logo@2x.png"}
                                          << QStringList{"logo@2x.png"} << QStringList{} << false;
        QTest::newRow("refused although new") << QByteArray("{}") << QStringList{"new@site.test"}
                                              << QStringList{"new@site.test"} << QStringList{} << false;
        // A name that only stands inside a record, or inside a stored text, is not a stored finding.
        QTest::newRow("known names only inside records")
            << QByteArray("{\"a@site.test\": {\"url\": \"known@site.test\", \"kwd\": \"\\\"kwd\\\": \", \"depth\": 1}}")
            << QStringList{"url", "known@site.test", "kwd"} << QStringList{}
            << QStringList{"url", "known@site.test", "kwd"} << true;
        // A stored name that ends in the finding's text holds it right after an escaped quote.
        QTest::newRow("a stored name ending in the finding")
            << QByteArray("{\"a\\\"x@site.test\": {\"url\": \"http://first.test/\", \"kwd\": \"\", \"depth\": 1}}")
            << QStringList{"x@site.test"} << QStringList{} << QStringList{"x@site.test"} << true;
        QTest::newRow("one new, repeated on the page")
            << known << QStringList{"known@site.test", "new@site.test", "new@site.test", "\xc3\xa9@site.test"}
            << QStringList{} << QStringList{"new@site.test", "\xc3\xa9@site.test"} << true;
        QTest::newRow("many findings, all known")
            << QByteArray::fromStdString(kKnown)
            << (QStringList{"q\"uote@site.test"} << QVector<QString>(12, QStringLiteral("known@site.test")).toList())
            << QStringList{} << QStringList{} << false;
        // Texts that are not what the writer writes are written anew, as before.
        QTest::newRow("known, in another layout")
            << QByteArray("{\"known@site.test\":{\"url\":\"http://first.test/\",\"kwd\":\"k\",\"depth\":3}}")
            << QStringList{"known@site.test"} << QStringList{} << QStringList{} << true;
        QTest::newRow("never stored, all refused")
            << QByteArray() << QStringList{"x@site.test"} << QStringList{"x@site.test"} << QStringList{} << true;
        QTest::newRow("another shape") << QByteArray("[1]") << QStringList{"x@site.test"} << QStringList{"x@site.test"}
                                       << QStringList{} << true;
        QTest::newRow("new ones, in another layout")
            << QByteArray("{\"known@site.test\":{\"url\":\"http://first.test/\",\"kwd\":\"k\",\"depth\":3}}")
            << QStringList{"new@site.test", "known@site.test", "\xc3\xa9@site.test", "new@site.test"} << QStringList{}
            << QStringList{"new@site.test", "\xc3\xa9@site.test"} << true;
        QTest::newRow("new ones, another shape") << QByteArray("[1]") << QStringList{"x@site.test", "y@site.test"}
                                                 << QStringList{"y@site.test"} << QStringList{"x@site.test"} << true;
    }
    void mergeFindings()
    {
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, findings);
        QFETCH(QStringList, refused);
        QFETCH(QStringList, added);
        QFETCH(bool, writes);
        // The other key is stored too, so that the table exists when datalist was never written.
        Store store("[]", stored.toStdString());
        Store reference("[]", stored.toStdString());
        std::vector<std::string> page;
        for (const QString& f : findings)
            page.push_back(f.toStdString());
        const crawl::QueueEntry from{"http://page.test/", "kw", 2};
        const auto run = [&](const std::string& path, QStringList* announced) {
            crawl::Leftover leftover;
            crawl::WindowStore(path).merge_findings(
                from, page, [&](const std::string& f) { return !refused.contains(QString::fromStdString(f)); },
                [&](const std::string& f) { *announced << QString::fromStdString(f); }, leftover);
        };

        const QByteArray before = fileBytes(store.path);
        const quint32 counter = changeCounter(store.path);
        QStringList announced;
        if (writes)
            run(store.path, &announced);
        else
            QCOMPARE(withoutWriting(store.path, [&] { run(store.path, &announced); }), std::string());
        QCOMPARE(announced, added);
        QCOMPARE(changeCounter(store.path), counter + (writes ? 1 : 0));
        if (!writes)
            QCOMPARE(fileBytes(store.path), before);

        QStringList announcedThen;
        run(reference.path, &announcedThen);
        QCOMPARE(rows(store.path), withTheWrite(reference.path, "datalist"));
        // Whatever was stored is exactly in the writer's layout.
        const QString text = rows(store.path).filter(QStringLiteral("datalist=")).value(0).mid(9);
        QCOMPARE(text.toStdString(), sornex::text::json::dumps(sornex::text::json::loads(text.toStdString())));
    }

    // One append of a page's links.
    void queueLinks_data()
    {
        QTest::addColumn<QByteArray>("stored"); // waitlist as stored; empty: never written
        QTest::addColumn<int>("depth");         // of the page
        QTest::addColumn<int>("links");
        QTest::addColumn<int>("appended");
        QTest::addColumn<bool>("writes");
        const QByteArray some = QByteArray::fromStdString(queueText(3, 2));
        QTest::newRow("page at the depth limit") << some << 5 << 4 << 0 << false;
        QTest::newRow("page beyond the depth limit") << some << 7 << 4 << 0 << false;
        QTest::newRow("page without links") << some << 2 << 0 << 0 << false;
        QTest::newRow("queue full") << QByteArray::fromStdString(queueText(2000, 3)) << 2 << 4 << 0 << false;
        QTest::newRow("room for one") << QByteArray::fromStdString(queueText(1999, 3)) << 2 << 4 << 1 << true;
        QTest::newRow("empty queue") << QByteArray("[]") << 1 << 3 << 3 << true;
        QTest::newRow("at the limit, another layout") << QByteArray("[ ]") << 5 << 3 << 0 << true;
        QTest::newRow("at the limit, never stored") << QByteArray() << 5 << 3 << 0 << true;
        QTest::newRow("at the limit, another shape") << QByteArray("{}") << 5 << 3 << 0 << true;
        QTest::newRow("another layout")
            << QByteArray("[{\"url\":\"http://site.test/0.html\",\"source_kwd\":\"kw\",\"depth\":2}]") << 2 << 3 << 3
            << true;
        QTest::newRow("another shape") << QByteArray("{\"a\": 1}") << 1 << 2 << 2 << true;
    }
    void queueLinks()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, depth);
        QFETCH(int, links);
        QFETCH(int, appended);
        QFETCH(bool, writes);
        Store store(stored.toStdString(), "{}");
        Store reference(stored.toStdString(), "{}");
        std::vector<std::string> page;
        for (int i = 0; i < links; ++i)
            page.push_back("http://site.test/link" + std::to_string(i) + ".html");
        const crawl::QueueEntry from{"http://page.test/", "kw", depth};
        const auto run = [&](const std::string& path) {
            crawl::Leftover leftover;
            return crawl::WindowStore(path).queue_links(from, page, 5, leftover);
        };
        const auto size = [&](const std::string& path) {
            const rapidjson::Document q =
                sornex::storage::get_value(path, "waitlist", rapidjson::Value(rapidjson::kArrayType));
            return q.IsArray() ? int(q.Size()) : -1;
        };

        const QByteArray before = fileBytes(store.path);
        const quint32 counter = changeCounter(store.path);
        const int sizeBefore = stored.isEmpty() || stored.startsWith('{') ? 0 : size(store.path);
        bool grew = false;
        if (writes)
            grew = run(store.path);
        else
            QCOMPARE(withoutWriting(store.path, [&] { grew = run(store.path); }), std::string());
        QCOMPARE(grew, appended > 0);
        QCOMPARE(changeCounter(store.path), counter + (writes ? 1 : 0));
        if (!writes)
            QCOMPARE(fileBytes(store.path), before);
        QCOMPARE(size(store.path), sizeBefore + appended);

        run(reference.path);
        QCOMPARE(rows(store.path), withTheWrite(reference.path, "waitlist"));
        const QString text = rows(store.path).filter(QStringLiteral("waitlist=")).value(0).mid(9);
        QCOMPARE(text.toStdString(), sornex::text::json::dumps(sornex::text::json::loads(text.toStdString())));
    }

    // A step that changes nothing leaves the store alone only where the write would store the same
    // row: one row of the key, holding TEXT. Otherwise it writes what it read (the first row's
    // value), as every write does: into every row of the key, as TEXT.
    void unchangedStepOnOtherRows_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QList<QByteArray>>("stored"); // the key's rows, in order
        QTest::addColumn<bool>("blob");                // the first row's value is a BLOB
        QTest::addColumn<bool>("writes");
        const QByteArray queue = QByteArray::fromStdString(queueText(3, 5));
        const QByteArray known = QByteArray::fromStdString(kKnown);
        QTest::newRow("queue, one text row") << QByteArray("waitlist") << QList<QByteArray>{queue} << false << false;
        QTest::newRow("queue, two rows") << QByteArray("waitlist") << QList<QByteArray>{queue, "[]"} << false << true;
        QTest::newRow("queue as a BLOB") << QByteArray("waitlist") << QList<QByteArray>{queue} << true << true;
        QTest::newRow("queue as a BLOB, two rows")
            << QByteArray("waitlist") << QList<QByteArray>{queue, queue} << true << true;
        QTest::newRow("findings, one text row") << QByteArray("datalist") << QList<QByteArray>{known} << false << false;
        QTest::newRow("findings, two rows")
            << QByteArray("datalist") << QList<QByteArray>{known, "{\"other@site.test\": {}}"} << false << true;
        QTest::newRow("findings as a BLOB") << QByteArray("datalist") << QList<QByteArray>{known} << true << true;
    }
    void unchangedStepOnOtherRows()
    {
        QFETCH(QByteArray, key);
        QFETCH(QList<QByteArray>, stored);
        QFETCH(bool, blob);
        QFETCH(bool, writes);
        Store store("", "");
        for (int i = 0; i < stored.size(); ++i)
            storeRaw(store.path, key.constData(), stored[i].toStdString(), blob && i == 0);
        const QStringList kindsBefore = kinds(store.path);
        // A page at the depth limit, or one that yields only stored findings.
        const crawl::QueueEntry from{"http://page.test/", "kw", 5};
        const auto step = [&] {
            crawl::Leftover leftover;
            const crawl::WindowStore task(store.path);
            if (key == "waitlist") {
                QVERIFY(!task.queue_links(from, {"http://site.test/deeper.html"}, 5, leftover));
            } else {
                int added = 0;
                task.merge_findings(
                    from, {"known@site.test"}, [](const std::string&) { return true; },
                    [&](const std::string&) { ++added; }, leftover);
                QCOMPARE(added, 0);
            }
        };

        const quint32 counter = changeCounter(store.path);
        if (writes)
            step();
        else
            QCOMPARE(withoutWriting(store.path, step), std::string());
        QCOMPARE(changeCounter(store.path), counter + (writes ? 1 : 0));
        QStringList expected;
        QStringList expectedKinds;
        for (int i = 0; i < stored.size(); ++i) {
            expected << QString::fromLatin1(key + '=' + (writes ? stored[0] : stored[i]));
            expectedKinds << (writes ? QStringLiteral("text") : kindsBefore.value(i));
        }
        QCOMPARE(rows(store.path), expected);
        QCOMPARE(kinds(store.path), expectedKinds);
    }

    // A crawl's passes over pages that yield only known findings and lie at the depth limit: each
    // pass takes its entry (one write) and writes nothing else; the store ends as a crawl with
    // the writes would leave it.
    void passesThatChangeOnlyTheQueue()
    {
        Store store(queueText(6, 5), kKnown);
        Store reference(queueText(6, 5), kKnown);
        const std::vector<std::string> findings{"q\"uote@site.test", "known@site.test"};
        const std::vector<std::string> links{"http://site.test/deeper.html"};
        // One pass: the take, then the merge and the append; `rewrite` writes each value back after
        // its step, as every step did, and otherwise both steps run under another's write lock.
        const auto pass = [&](const std::string& path, bool rewrite) {
            const crawl::WindowStore task(path);
            crawl::Leftover l1, l2, l3;
            const crawl::WindowStore::Take take = task.take_next(l1);
            if (take.status != crawl::WindowStore::Take::Taken)
                return -1;
            const crawl::QueueEntry entry = take.entry();
            int added = 0;
            const auto steps = [&] {
                task.merge_findings(
                    entry, findings, [](const std::string&) { return true; }, [&](const std::string&) { ++added; }, l2);
                if (rewrite)
                    withTheWrite(path, "datalist");
                if (task.queue_links(entry, links, 5, l3))
                    ++added;
                if (rewrite)
                    withTheWrite(path, "waitlist");
            };
            if (rewrite)
                steps();
            else if (!withoutWriting(path, steps).empty())
                return -2;
            return int(take.queue_count) * 10 + added;
        };
        for (int left = 6; left >= 1; --left) {
            const quint32 counter = changeCounter(store.path);
            QCOMPARE(pass(store.path, false), left * 10);
            QCOMPARE(changeCounter(store.path), counter + 1);
            QCOMPARE(pass(reference.path, true), left * 10);
            QCOMPARE(rows(store.path), rows(reference.path));
        }
        const quint32 counter = changeCounter(store.path);
        QCOMPARE(pass(store.path, false), -1);
        QCOMPARE(changeCounter(store.path), counter);
        QCOMPARE(rows(store.path), QStringList({"waitlist=[]", "datalist=" + QString::fromStdString(kKnown)}));
    }

    // A host that keeps its entries queued until their pages are done: the take writes nothing and
    // passes over the entries in hand (as many of one text as are held), the end of a page takes
    // exactly its entry out (first, middle or last) and appends the links in the same write, and a
    // write that fails leaves the entry where it was, with the store's reason.
    void keepUntilDone_data()
    {
        QTest::addColumn<QByteArray>("stored");
        const QByteArray writers = QByteArray::fromStdString(queueText(4, 1));
        rapidjson::Document twice = sornex::text::json::loads(queueText(4, 1));
        twice[2].CopyFrom(twice[0], twice.GetAllocator()); // entries 0 and 2 are the same
        QTest::newRow("writer's layout") << writers;
        QTest::newRow("repeated entry") << QByteArray::fromStdString(sornex::text::json::dumps(twice));
        QTest::newRow("another layout") << QByteArray(writers).replace(": ", ":");
    }
    void keepUntilDone()
    {
        QFETCH(QByteArray, stored);
        Store store(stored.toStdString(), "");
        const crawl::WindowStore task(store.path);
        const rapidjson::Document initial = sornex::text::json::loads(stored.toStdString());
        crawl::InHand in_hand;
        std::vector<std::string> taken;
        // Four takes without a write; each one another entry (repeats taken as often as stored).
        for (unsigned k = 0; k < 4; ++k) {
            crawl::Leftover leftover;
            const QByteArray before = fileBytes(store.path);
            const crawl::WindowStore::Take take = task.take_available(in_hand, leftover);
            QCOMPARE(fileBytes(store.path), before);
            QCOMPARE(take.status, crawl::WindowStore::Take::Taken);
            QCOMPARE(int(take.queue_count), int(4 - k));
            QCOMPARE(take.written, sornex::text::json::dumps(initial[k]));
            QCOMPARE(take.entry().url, std::string(initial[k]["url"].GetString()));
            ++in_hand[take.written];
            taken.push_back(take.written);
        }
        crawl::Leftover none;
        QCOMPARE(task.take_available(in_hand, none).status, crawl::WindowStore::Take::Empty);

        // A failed write keeps the entry, and says why.
        const crawl::QueueEntry from{"http://site.test/1.html", "kw", 1};
        {
            const WriteLock lock(store.path);
            QVERIFY(lock.held());
            sornex_test::TraceCapture traces;
            crawl::Leftover leftover;
            std::string why;
            QVERIFY(!task.finish_entry(taken[1], from, {"http://site.test/x.html"}, 5, in_hand, leftover, &why));
            QCOMPARE(why, std::string("database is locked"));
            QVERIFY(!traces.finish().empty());
        }
        // Done in the order 1, 3, 0, 2: the middle, the last, the first, the only one.
        rapidjson::Document expected;
        expected.CopyFrom(initial, expected.GetAllocator());
        int appended = 0;
        for (const unsigned k : {1u, 3u, 0u, 2u}) {
            crawl::Leftover leftover;
            bool grew = false;
            const std::string link = "http://site.test/link" + std::to_string(k) + ".html";
            QVERIFY(task.finish_entry(taken[k], from, {link}, k == 2 ? 1 : 5, in_hand, leftover, nullptr, &grew));
            QCOMPARE(grew, k != 2);
            if (--in_hand[taken[k]] == 0)
                in_hand.erase(taken[k]);
            for (rapidjson::SizeType i = 0; i < expected.Size(); ++i) {
                if (sornex::text::json::dumps(expected[i]) == taken[k]) {
                    expected.Erase(expected.Begin() + i);
                    break;
                }
            }
            if (grew) {
                rapidjson::Value entry(rapidjson::kObjectType);
                auto& a = expected.GetAllocator();
                entry.AddMember("url", rapidjson::Value(link.c_str(), a), a);
                entry.AddMember("source_kwd", "kw", a);
                entry.AddMember("depth", 2, a);
                expected.PushBack(entry, a);
                ++appended;
            }
            QCOMPARE(rows(store.path),
                     QStringList{"waitlist=" + QString::fromStdString(sornex::text::json::dumps(expected))});
        }
        QCOMPARE(appended, 3);
    }

    // The head of a queue in another layout is taken as before: the rest is written in the writer's.
    void takeFromAnyLayout_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("count");
        QTest::newRow("writer's layout") << QByteArray::fromStdString(queueText(2, 1)) << 2;
        QTest::newRow("another layout")
            << QByteArray("[ {\"url\":\"http://site.test/0.html\",\"source_kwd\":\"kw\",\"depth\":1},"
                          "{\"url\":\"http://site.test/1.html\",\"source_kwd\":\"kw\",\"depth\":1} ]")
            << 2;
        QTest::newRow("one entry") << QByteArray::fromStdString(queueText(1, 1)) << 1;
        // Nothing to take, and nothing written: the value stays as it is stored.
        QTest::newRow("empty, another layout") << QByteArray("[ ]") << 0;
        QTest::newRow("another shape") << QByteArray("{\"url\": \"http://site.test/0.html\"}") << 0;
    }
    void takeFromAnyLayout()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, count);
        Store store(stored.toStdString(), "");
        crawl::Leftover leftover;
        if (count == 0) {
            const QStringList before = rows(store.path);
            crawl::InHand none;
            QCOMPARE(withoutWriting(store.path,
                                    [&] {
                                        QCOMPARE(crawl::WindowStore(store.path).take_next(leftover).status,
                                                 crawl::WindowStore::Take::Empty);
                                        QCOMPARE(crawl::WindowStore(store.path).take_available(none, leftover).status,
                                                 crawl::WindowStore::Take::Empty);
                                    }),
                     std::string());
            QCOMPARE(rows(store.path), before);
            return;
        }
        const crawl::WindowStore::Take take = crawl::WindowStore(store.path).take_next(leftover);
        QCOMPARE(take.status, crawl::WindowStore::Take::Taken);
        QCOMPARE(int(take.queue_count), count);
        const crawl::QueueEntry entry = take.entry();
        QCOMPARE(entry.url, std::string("http://site.test/0.html"));
        QCOMPARE(entry.source_kwd, std::string("kw"));
        QCOMPARE(entry.depth, int64_t(1));
        rapidjson::Document expected = sornex::text::json::loads(stored.toStdString());
        expected.Erase(expected.Begin());
        QCOMPARE(rows(store.path),
                 QStringList{"waitlist=" + QString::fromStdString(sornex::text::json::dumps(expected))});
    }

    // A change that cannot be written (a text that is not UTF-8) fails the step with the writer's
    // error, as writing the whole value would, and leaves the store as it was: on the writer's text,
    // whose edit fails, as on a text in another layout.
    void unwritableChangesFailTheStep_data()
    {
        QTest::addColumn<QByteArray>("step");
        QTest::addColumn<bool>("writers"); // the stored value is in the writer's layout
        for (const char* step : {"finding", "page", "link", "finish"}) {
            for (const bool writers : {true, false})
                QTest::newRow(qPrintable(QString::fromLatin1(step) + (writers ? ", writer's layout" : ", another")))
                    << QByteArray(step) << writers;
        }
    }
    void unwritableChangesFailTheStep()
    {
        QFETCH(QByteArray, step);
        QFETCH(bool, writers);
        const auto layout = [&](const std::string& text) {
            return writers ? text : QByteArray::fromStdString(text).replace(": ", ":").toStdString();
        };
        Store store(layout(queueText(3, 1)), layout(kKnown));
        const QByteArray before = fileBytes(store.path);
        const crawl::WindowStore task(store.path);
        const std::string bad = "http://site.test/\xff.html";
        const crawl::QueueEntry from{"http://page.test/", "kw", 1};
        const auto yes = [](const std::string&) { return true; };
        const auto none = [](const std::string&) {};
        try {
            crawl::Leftover leftover;
            if (step == "finding") {
                task.merge_findings(from, {"new@site.test", "x\xff@site.test"}, yes, none, leftover);
            } else if (step == "page") {
                task.merge_findings({bad, "kw", 1}, {"known@site.test", "new@site.test"}, yes, none, leftover);
            } else if (step == "link") {
                task.queue_links(from, {"http://site.test/a.html", bad, "http://site.test/b.html"}, 5, leftover);
            } else {
                const crawl::InHand in_hand;
                const crawl::WindowStore::Take take = task.take_available(in_hand, leftover);
                QCOMPARE(take.status, crawl::WindowStore::Take::Taken);
                crawl::Leftover finished;
                task.finish_entry(take.written, from, {bad}, 5, {{take.written, 1}}, finished);
            }
            QFAIL("the step did not fail");
        } catch (const sornex::Error& e) {
            QCOMPARE(std::string(e.what()), std::string("cannot write a string that is not valid UTF-8"));
        }
        QCOMPARE(fileBytes(store.path), before);
    }
};

QTEST_GUILESS_MAIN(TestWindowStore)
#include "test_windowstore.moc"
