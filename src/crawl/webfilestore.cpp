// The web task's store on one SQLite file, used by the harvester's web task: its workers take
// and finish entries, the host thread reads the counts, seeds, clears and exports. The tables
// (docs/webstore.md says why each is so):
//
//   task     (key text primary key, value text) without rowid
//            'kind' = 'web', 'version' = the schema version, 'settings' = the task's JSON text
//   tally    (waiting, fetched, findings): one row, the counts, updated in every transaction
//            that changes them, so that no count is ever taken by scanning a table
//   address  (url text primary key, depth, fetched, queued) without rowid
//            every address the task knows, once: its shortest known depth, whether it was
//            fetched, and the queue row that holds it while it is queued (null otherwise)
//   queue    (id integer primary key, url, source_kwd): the entries waiting, FIFO by id
//   finding  (id integer primary key, data text unique, url, kwd, depth): stored order = id
//
// One process owns the file (an flock on it, beside SQLite's own locks): the entries its workers
// hold live only in its memory, so after a crash every queued entry is free again at the next
// open. One connection serves every thread behind one mutex; the log's checkpoints run on a
// second one outside that mutex, and the export reads on a third, which the write-ahead log lets
// go on beside the writer.

#include "crawl/webfilestore.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crawl {
namespace {

constexpr int64_t kSchemaVersion = 1;
constexpr const char* kKind = "web";
// A page cache large enough for the inner pages of the address and finding indexes of a task of
// millions of rows, so that a look-up reads at most its leaf from the file.
constexpr const char* kCacheSize = "PRAGMA cache_size = -65536";
constexpr int kBusyTimeoutMs = 10000;
// The log is copied back into the file once it holds this many pages (SQLite's own default).
constexpr int kCheckpointPages = 1000;

constexpr const char* kSchema[] = {
    "create table task (key text primary key, value text not null) without rowid",
    "create table tally (waiting integer not null, fetched integer not null, findings integer not null)",
    "insert into tally values (0, 0, 0)",
    "create table address (url text primary key, depth integer not null, fetched integer not null, "
    "queued integer) without rowid",
    "create table queue (id integer primary key, url text not null, source_kwd text not null)",
    "create table finding (id integer primary key, data text not null unique, url text not null, "
    "kwd text not null, depth integer not null)",
};
const std::set<std::string> kTables = {"task", "tally", "address", "queue", "finding"};

// The stores open in this process, by file: a second store on the same file is refused before it
// opens the file, since closing a descriptor of a file drops every POSIX lock that this process
// holds on it, SQLite's included.
std::mutex g_open_mutex;
std::set<std::pair<unsigned long, unsigned long>> g_open_files;

std::pair<unsigned long, unsigned long> file_id(const struct stat& st)
{
    return {static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)};
}

std::string errno_text()
{
    return std::strerror(errno);
}

class Stmt
{
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db), m_sql(sql)
    {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr) != SQLITE_OK)
            fail();
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, const std::string& text)
    {
        if (sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK)
            fail();
        return *this;
    }
    Stmt& bind(int index, int64_t value)
    {
        if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK)
            fail();
        return *this;
    }
    Stmt& bind_null(int index)
    {
        if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK)
            fail();
        return *this;
    }

    // True while a row is available.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail();
    }
    // Runs a statement that returns no row.
    void run()
    {
        step();
        reset();
    }
    // Ends the use: a select left on a row would keep its read transaction open.
    void reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    bool is_null(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string text(int column) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }

    [[noreturn]] void fail() const
    {
        throw sornex::Error(std::string(sqlite3_errmsg(m_db)) + " (SQLite code " +
                            std::to_string(sqlite3_extended_errcode(m_db)) + ") at: " + m_sql);
    }

private:
    sqlite3* m_db;
    const char* m_sql;
    sqlite3_stmt* m_stmt = nullptr;
};

// A walk over rows on a connection of its own, read-only, so that the workers' connection is not
// held while the caller handles each row. A failure of a statement is told in the words of failed().
void read_rows(const std::string& path, const char* sql, const std::function<void(Stmt&)>& row,
               const std::function<std::string(const sornex::Error&)>& failed)
{
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> close(handle, &sqlite3_close_v2);
    if (rc != SQLITE_OK)
        throw sornex::Error(sornex::format("the store {} cannot be read: {}", path,
                                           handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    try {
        Stmt read(handle, sql);
        while (read.step())
            row(read);
    } catch (const sornex::Error& e) {
        throw sornex::Error(failed(e));
    }
}

// Resets a statement at the end of a scope, also when a step throws.
class Use
{
public:
    explicit Use(Stmt& stmt) : m_stmt(stmt) {}
    ~Use() { m_stmt.reset(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Stmt* operator->() { return &m_stmt; }
    Stmt& operator*() { return m_stmt; }

private:
    Stmt& m_stmt;
};

void exec(sqlite3* db, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string why = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw sornex::Error(why + " (SQLite code " + std::to_string(sqlite3_extended_errcode(db)) + ") at: " + sql);
    }
}

// One address as the store knows it.
struct Known
{
    bool found = false;
    int64_t depth = 0;
    bool fetched = false;
    std::optional<int64_t> queued;
};

} // namespace

// The connection and its statements, prepared once.
class WebFileStore::Db
{
public:
    explicit Db(sqlite3* handle) : handle(handle) {}
    ~Db()
    {
        statements.reset();
        sqlite3_close_v2(checkpointer);
        sqlite3_close_v2(handle);
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    struct Statements
    {
        explicit Statements(sqlite3* db)
            : find(db, "select depth, fetched, queued from address where url = ?1"),
              add_address(db, "insert into address (url, depth, fetched, queued) values (?1, ?2, ?3, ?4)"),
              set_address(db, "update address set depth = ?2, fetched = ?3, queued = ?4 where url = ?1"),
              enqueue(db, "insert into queue (id, url, source_kwd) values (?1, ?2, ?3)"),
              dequeue(db, "delete from queue where id = ?1 returning url, source_kwd"),
              set_kwd(db, "update queue set source_kwd = ?2 where id = ?1"),
              next(db, "select q.id, q.url, q.source_kwd, a.depth from queue q cross join address a on a.url = q.url "
                       "where q.id > ?1 order by q.id limit 1"),
              entry(db, "select q.id, q.url, q.source_kwd, a.depth from queue q cross join address a on a.url = q.url "
                        "where q.id = ?1"),
              add_finding(db, "insert into finding (data, url, kwd, depth) values (?1, ?2, ?3, ?4) "
                              "on conflict (data) do nothing"),
              tally(db, "update tally set waiting = ?1, fetched = ?2, findings = ?3"), begin(db, "begin immediate"),
              commit(db, "commit")
        {}
        Stmt find, add_address, set_address, enqueue, dequeue, set_kwd, next, entry, add_finding, tally, begin, commit;
    };

    Known known(const std::string& url)
    {
        Use find(statements->find);
        Known k;
        find->bind(1, url);
        if (find->step()) {
            k.found = true;
            k.depth = find->integer(0);
            k.fetched = find->integer(1) != 0;
            if (!find->is_null(2))
                k.queued = find->integer(2);
        }
        return k;
    }
    void put(bool exists, const std::string& url, int64_t depth, bool fetched, std::optional<int64_t> queued)
    {
        Stmt& s = exists ? statements->set_address : statements->add_address;
        Use use(s);
        use->bind(1, url).bind(2, depth).bind(3, int64_t(fetched ? 1 : 0));
        if (queued)
            use->bind(4, *queued);
        else
            use->bind_null(4);
        use->step();
    }
    int64_t enqueue(const std::string& url, const std::string& kwd)
    {
        Use use(statements->enqueue);
        const int64_t id = next_queue_id++;
        use->bind(1, id).bind(2, url).bind(3, kwd).step();
        return id;
    }

    // Runs body in one write transaction, rolled back when it throws.
    template <typename Body> void transaction(Body&& body)
    {
        statements->begin.run();
        try {
            body();
            statements->commit.run();
        } catch (...) {
            sqlite3_exec(handle, "rollback", nullptr, nullptr, nullptr);
            throw;
        }
    }

    sqlite3* handle;
    bool has_schema = false;
    // The id of the next entry to join the queue. SQLite would give a new row the largest id
    // plus one, which reuses the id of an entry that has just left the end of the queue: such
    // an entry would join behind the takers' cursor. Ids burnt by a transaction rolled back are
    // not missed.
    int64_t next_queue_id = 1;

    // The log's checkpoints run on a connection of their own, by the thread whose commit made the
    // log long enough, after it has let go of the store's mutex: a checkpoint writes a thousand
    // pages and waits for the disk, and SQLite's automatic one would do so inside the mutex,
    // with every worker waiting.
    sqlite3* checkpointer = nullptr;
    std::mutex checkpoint_mutex;
    std::atomic<int> log_pages{0};
    static int on_commit(void* self, sqlite3*, const char*, int pages)
    {
        static_cast<Db*>(self)->log_pages.store(pages, std::memory_order_relaxed);
        return SQLITE_OK;
    }
    void checkpoint_if_due()
    {
        if (!checkpointer || log_pages.load(std::memory_order_relaxed) < kCheckpointPages)
            return;
        const std::unique_lock<std::mutex> lock(checkpoint_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return; // another thread is at it
        int pages = 0, copied = 0;
        // Passive: the writer goes on meanwhile. What it cannot copy now waits for the next one.
        if (sqlite3_wal_checkpoint_v2(checkpointer, "main", SQLITE_CHECKPOINT_PASSIVE, &pages, &copied) == SQLITE_OK &&
            copied == pages)
            log_pages.store(0, std::memory_order_relaxed);
    }
    std::unique_ptr<Statements> statements;
};

WebFileStore::WebFileStore(std::string path) : WebFileStore(std::move(path), Tuning()) {}

WebFileStore::WebFileStore(std::string path, Tuning tuning) : m_path(std::move(path)), m_tuning(tuning)
{
    struct stat st = {};
    if (::stat(m_path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return; // created by the first write
        throw sornex::Error(sornex::format("the store {} cannot be read: {}", m_path, errno_text()));
    }
    const std::lock_guard<std::mutex> guard(m_mutex);
    open(false);
}

WebFileStore::~WebFileStore()
{
    m_db.reset();
    close_lock();
}

void WebFileStore::close_lock()
{
    if (m_lock_fd < 0)
        return;
    {
        const std::lock_guard<std::mutex> guard(g_open_mutex);
        g_open_files.erase(m_file_id);
    }
    ::close(m_lock_fd);
    m_lock_fd = -1;
}

void WebFileStore::open(bool create)
{
    // The lock first: a store that another harvester runs is not read at all.
    struct stat st = {};
    if (::stat(m_path.c_str(), &st) == 0) {
        const std::lock_guard<std::mutex> guard(g_open_mutex);
        if (g_open_files.count(file_id(st)))
            throw Refused(sornex::format("the store {} is in use by another harvester", m_path));
    }
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0)
        throw sornex::Error(sornex::format("the store {} cannot be opened: {}", m_path, errno_text()));
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Refused(sornex::format("the file {} is not a web task store: it is not a regular file", m_path));
    }
    {
        const std::lock_guard<std::mutex> guard(g_open_mutex);
        if (!g_open_files.insert(file_id(st)).second) {
            ::close(fd);
            throw Refused(sornex::format("the store {} is in use by another harvester", m_path));
        }
    }
    m_lock_fd = fd;
    m_file_id = file_id(st);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        const std::string why = errno_text();
        close_lock();
        if (busy)
            throw Refused(sornex::format("the store {} is in use by another harvester", m_path));
        throw sornex::Error(sornex::format("the store {} cannot be locked: {}", m_path, why));
    }

    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(m_path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto db = std::make_unique<Db>(handle);
    try {
        if (rc != SQLITE_OK)
            throw sornex::Error(sornex::format("the store {} cannot be opened: {}", m_path,
                                               handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
        // Until the file is known to be a web store, nothing may write to it: not even the
        // checkpoint that closing a connection does on a database in WAL mode.
        sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(handle, kBusyTimeoutMs);
        sqlite3_extended_result_codes(handle, 1);
        check_kind(*db);
        sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
        exec(handle, kCacheSize);
        if (db->has_schema)
            prepare(*db);
    } catch (...) {
        db.reset();
        close_lock();
        throw;
    }
    m_db = std::move(db);
}

bool WebFileStore::holds_web_task(const std::string& path)
{
    sqlite3* handle = nullptr;
    bool web = false;
    // Opened for writing where it may be: a read-only connection to a store in WAL mode leaves
    // its -wal and -shm files behind, which the last writable one removes.
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(handle);
        handle = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_stmt* read = nullptr;
        if (sqlite3_prepare_v2(handle, "select value from task where key = 'kind'", -1, &read, nullptr) == SQLITE_OK &&
            sqlite3_step(read) == SQLITE_ROW) {
            const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
            web = value && std::string(value) == kKind;
        }
        sqlite3_finalize(read);
    }
    sqlite3_close(handle);
    return web;
}

void WebFileStore::check_kind(Db& db)
{
    sqlite3* handle = db.handle;
    std::set<std::string> tables;
    {
        sqlite3_stmt* list = nullptr;
        int rc = sqlite3_prepare_v2(handle, "select name from sqlite_schema where type = 'table'", -1, &list, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(list)) == SQLITE_ROW)
                tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
        }
        const int code = sqlite3_errcode(handle);
        const std::string why = sqlite3_errmsg(handle);
        sqlite3_finalize(list);
        if (rc != SQLITE_DONE) {
            if ((code & 0xff) == SQLITE_NOTADB)
                throw Refused(
                    sornex::format("the file {} is not a web task store: it is not an SQLite database", m_path));
            throw sornex::Error(sornex::format("the store {} cannot be read: {}", m_path, why));
        }
    }
    for (auto it = tables.begin(); it != tables.end();)
        it = it->compare(0, 7, "sqlite_") == 0 ? tables.erase(it) : std::next(it);
    if (tables.empty())
        return; // an empty database: the schema comes with the first write
    if (tables.count("configuration"))
        throw Refused(sornex::format("the file {} is not a web task store: it holds the window's data store "
                                     "(table configuration)",
                                     m_path));
    std::string kind, version;
    if (tables.count("task")) {
        sqlite3_stmt* read = nullptr;
        if (sqlite3_prepare_v2(handle, "select key, value from task where key in ('kind', 'version')", -1, &read,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(read) == SQLITE_ROW) {
                const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
                const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(read, 1));
                (key == "kind" ? kind : version) = value ? value : "";
            }
        }
        sqlite3_finalize(read);
    }
    if (kind.empty() || tables != kTables) {
        std::string names;
        for (const std::string& t : tables)
            names += (names.empty() ? "" : ", ") + t;
        throw Refused(sornex::format("the file {} is not a web task store: it holds an SQLite database of another "
                                     "kind (tables {})",
                                     m_path, names));
    }
    if (kind != kKind)
        throw Refused(sornex::format("the file {} is not a web task store: it holds a task store of the kind '{}'",
                                     m_path, kind));
    if (version != std::to_string(kSchemaVersion))
        throw Refused(sornex::format("the web task store {} has the schema version {}, which this harvester "
                                     "does not read (it reads version {})",
                                     m_path, version, std::to_string(kSchemaVersion)));
    db.has_schema = true;
}

void WebFileStore::prepare(Db& db)
{
    // Chosen by measurement (docs/webstore.md): a commit of the log survives the process at once
    // and reaches the disk at the next checkpoint; the file stays readable after a power loss.
    exec(db.handle, m_tuning.wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
    const char* sync = m_tuning.full_sync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
    exec(db.handle, sync);
    if (m_tuning.wal && !db.checkpointer) {
        sqlite3_wal_hook(db.handle, &Db::on_commit, &db); // in place of the automatic checkpoint
        const int rc =
            sqlite3_open_v2(m_path.c_str(), &db.checkpointer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK)
            throw sornex::Error(sornex::format("the store {} cannot be opened: {}", m_path, sqlite3_errstr(rc)));
        sqlite3_busy_timeout(db.checkpointer, kBusyTimeoutMs);
        exec(db.checkpointer, sync);
    }
    db.statements = std::make_unique<Db::Statements>(db.handle);
    Stmt read(db.handle, "select waiting, fetched, findings from tally");
    if (!read.step())
        throw sornex::Error(sornex::format("the store {} has lost its counts (table tally is empty)", m_path));
    m_waiting = static_cast<std::size_t>(read.integer(0));
    m_fetched = static_cast<std::size_t>(read.integer(1));
    m_findings = static_cast<std::size_t>(read.integer(2));
    Stmt last(db.handle, "select max(id) from queue");
    db.next_queue_id = last.step() ? last.integer(0) + 1 : 1;
    m_ready = true;
}

WebFileStore::Db& WebFileStore::writable()
{
    if (!m_db)
        open(true);
    Db& db = *m_db;
    if (m_ready)
        return db;
    try {
        if (!db.has_schema) {
            try {
                exec(db.handle, "begin immediate");
                for (const char* sql : kSchema)
                    exec(db.handle, sql);
                const std::string insert = "insert into task values ('kind', '" + std::string(kKind) +
                                           "'), ('version', '" + std::to_string(kSchemaVersion) + "')";
                exec(db.handle, insert.c_str());
                exec(db.handle, "commit");
            } catch (...) {
                sqlite3_exec(db.handle, "rollback", nullptr, nullptr, nullptr);
                throw;
            }
            db.has_schema = true;
        }
        prepare(db);
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("be set up", e));
    }
    return db;
}

std::string WebFileStore::failure(const char* doing, const std::exception& e) const
{
    return sornex::format("the store {} could not {}: {}", m_path, doing, e.what());
}

std::optional<std::string> WebFileStore::settings() const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ready)
        return std::nullopt;
    try {
        Stmt read(m_db->handle, "select value from task where key = 'settings'");
        if (read.step())
            return read.text(0);
        return std::nullopt;
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("read the settings", e));
    }
}

void WebFileStore::set_settings(const std::string& json)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    Db& db = writable();
    try {
        db.transaction([&] {
            Stmt write(db.handle,
                       "insert into task values ('settings', ?1) on conflict (key) do update set value = ?1");
            write.bind(1, json).run();
        });
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("store the settings", e));
    }
}

std::size_t WebFileStore::seed(const std::vector<WebEntry>& entries)
{
    if (entries.empty())
        return 0;
    std::size_t joined = 0;
    Db* db = nullptr;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        db = &writable();
        joined = seed_entries(*db, entries);
    }
    db->checkpoint_if_due();
    return joined;
}

std::size_t WebFileStore::seed_entries(Db& db, const std::vector<WebEntry>& entries)
{
    std::size_t joined = 0;
    try {
        db.transaction([&] {
            for (const WebEntry& e : entries) {
                if (db.known(e.url).found)
                    continue;
                const int64_t id = db.enqueue(e.url, e.source_kwd);
                db.put(false, e.url, e.depth, false, id);
                ++joined;
            }
            Use(db.statements->tally)
                ->bind(1, int64_t(m_waiting + joined))
                .bind(2, int64_t(m_fetched))
                .bind(3, int64_t(m_findings))
                .step();
        });
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("queue the seeds", e));
    }
    m_waiting += joined;
    return joined;
}

std::optional<WebTaken> WebFileStore::take()
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ready)
        return std::nullopt;
    try {
        Db& db = *m_db;
        const auto read = [&](Stmt& s) {
            WebTaken t;
            t.id = s.integer(0);
            t.entry.url = s.text(1);
            t.entry.source_kwd = s.text(2);
            t.entry.depth = s.integer(3);
            return t;
        };
        std::optional<WebTaken> taken;
        // Entries put down come first: they joined before every entry after the cursor.
        while (!taken && !m_released.empty()) {
            const int64_t id = *m_released.begin();
            m_released.erase(m_released.begin());
            Use entry(db.statements->entry);
            if (entry->bind(1, id).step())
                taken = read(*entry);
        }
        if (!taken) {
            Use next(db.statements->next);
            if (!next->bind(1, m_cursor).step())
                return std::nullopt;
            taken = read(*next);
            m_cursor = taken->id;
        }
        taken->token = ++m_tokens;
        taken->waiting = m_waiting;
        m_held[taken->id] = taken->token;
        return taken;
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("take an entry", e));
    }
}

bool WebFileStore::is_fetched(const std::string& url) const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ready)
        return false;
    try {
        return m_db->known(url).fetched;
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("look up an address", e));
    }
}

bool WebFileStore::holds(const WebTaken& taken) const
{
    const auto it = m_held.find(taken.id);
    return it != m_held.end() && it->second == taken.token;
}

WebFinished WebFileStore::finish(const WebTaken& taken, const WebPage& page, int64_t depth_limit)
{
    Db* db = nullptr;
    WebFinished done = finish_page(taken, page, depth_limit, db);
    if (db)
        db->checkpoint_if_due();
    return done;
}

WebFinished WebFileStore::finish_page(const WebTaken& taken, const WebPage& page, int64_t depth_limit, Db*& used)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    WebFinished done;
    if (!m_ready || !holds(taken)) {
        done.current = false;
        return done;
    }
    Db& db = *m_db;
    const int64_t depth = taken.entry.depth;
    std::size_t waiting = m_waiting, fetched = m_fetched, findings = m_findings;
    std::vector<int64_t> dropped; // queue rows of addresses fetched here as redirect hops
    try {
        db.transaction([&] {
            // The entry's keyword as it stands now: a shorter way to it may have changed it.
            std::string kwd = taken.entry.source_kwd;
            {
                Use dequeue(db.statements->dequeue);
                if (!dequeue->bind(1, taken.id).step())
                    throw sornex::Error("the entry taken is no longer queued");
                kwd = dequeue->text(1);
            }
            --waiting;
            {
                Known k = db.known(taken.entry.url);
                if (k.found)
                    db.put(true, taken.entry.url, k.depth, k.fetched, std::nullopt);
            }
            for (const std::string& url : page.fetched) {
                Known k = db.known(url);
                if (!k.fetched)
                    ++fetched;
                if (!k.found) {
                    db.put(false, url, depth, true, std::nullopt);
                    continue;
                }
                // A hop to an address queued no shorter than this page: it has been fetched at a
                // depth that lets its links go as far, so it leaves the queue rather than be
                // fetched twice. One that another worker holds is that worker's to finish.
                if (k.queued && k.depth >= depth && !m_held.count(*k.queued)) {
                    Use(db.statements->dequeue)->bind(1, *k.queued).step();
                    dropped.push_back(*k.queued);
                    --waiting;
                    k.queued.reset();
                }
                db.put(true, url, std::min(k.depth, depth), true, k.queued);
            }
            // A shorter way to the entry was found while it was held: its links are to be queued
            // again from there.
            {
                Known k = db.known(taken.entry.url);
                if (k.found && k.depth < depth && k.depth < depth_limit && !k.queued) {
                    db.put(true, taken.entry.url, k.depth, k.fetched, db.enqueue(taken.entry.url, kwd));
                    ++waiting;
                }
            }
            for (const std::string& data : page.findings) {
                Use add(db.statements->add_finding);
                add->bind(1, data).bind(2, taken.entry.url).bind(3, taken.entry.source_kwd).bind(4, depth).step();
                if (sqlite3_changes(db.handle) > 0) {
                    done.new_findings.push_back(data);
                    ++findings;
                }
            }
            if (depth < depth_limit) {
                const int64_t next = depth + 1;
                for (const std::string& url : page.links) {
                    const Known k = db.known(url);
                    if (!k.found) {
                        db.put(false, url, next, false, db.enqueue(url, taken.entry.source_kwd));
                        ++waiting;
                        ++done.queued;
                    } else if (k.depth > next) {
                        std::optional<int64_t> queued = k.queued;
                        if (queued) {
                            Use(db.statements->set_kwd)->bind(1, *queued).bind(2, taken.entry.source_kwd).step();
                            ++done.queued;
                        } else if (!k.fetched || next < depth_limit) {
                            queued = db.enqueue(url, taken.entry.source_kwd);
                            ++waiting;
                            ++done.queued;
                        }
                        db.put(true, url, next, k.fetched, queued);
                    }
                }
            }
            Use(db.statements->tally)
                ->bind(1, int64_t(waiting))
                .bind(2, int64_t(fetched))
                .bind(3, int64_t(findings))
                .step();
        });
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("store a page", e));
    }
    m_held.erase(taken.id);
    for (const int64_t id : dropped)
        m_released.erase(id);
    m_waiting = waiting;
    m_fetched = fetched;
    m_findings = findings;
    used = &db;
    return done;
}

void WebFileStore::release(const WebTaken& taken)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!holds(taken))
        return;
    m_held.erase(taken.id);
    m_released.insert(taken.id);
}

void WebFileStore::for_each_finding(const std::function<void(const WebFinding&)>& f) const
{
    if (!ready())
        return;
    WebFinding finding;
    read_rows(
        m_path, "select data, url, kwd, depth from finding order by id",
        [&](Stmt& row) {
            finding.data = row.text(0);
            finding.url = row.text(1);
            finding.kwd = row.text(2);
            finding.depth = row.integer(3);
            f(finding);
        },
        [&](const sornex::Error& e) { return failure("read the findings", e); });
}

void WebFileStore::for_each_fetched(const std::function<void(const std::string& url, int64_t depth)>& f) const
{
    if (!ready())
        return;
    read_rows(
        m_path, "select url, depth from address where fetched", [&](Stmt& row) { f(row.text(0), row.integer(1)); },
        [&](const sornex::Error& e) { return failure("read the fetched addresses", e); });
}

bool WebFileStore::ready() const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    return m_ready;
}

void WebFileStore::clear_findings()
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ready)
        return;
    Db& db = *m_db;
    try {
        db.transaction([&] {
            exec(db.handle, "delete from finding");
            Use(db.statements->tally)
                ->bind(1, int64_t(m_waiting))
                .bind(2, int64_t(m_fetched))
                .bind(3, int64_t(0))
                .step();
        });
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("clear the findings", e));
    }
    m_findings = 0;
}

void WebFileStore::clear_queue()
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_ready)
        return;
    Db& db = *m_db;
    try {
        db.transaction([&] {
            exec(db.handle, "delete from queue");
            exec(db.handle, "delete from address");
            exec(db.handle, "delete from task where key = 'settings'");
            Use(db.statements->tally)->bind(1, int64_t(0)).bind(2, int64_t(0)).bind(3, int64_t(m_findings)).step();
        });
    } catch (const sornex::Error& e) {
        throw sornex::Error(failure("clear the queue", e));
    }
    m_held.clear();
    m_released.clear();
    m_cursor = 0;
    db.next_queue_id = 1;
    m_waiting = 0;
    m_fetched = 0;
}

} // namespace crawl
