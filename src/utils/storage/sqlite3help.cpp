// The data store: `mydata`, one SQLite table of key/JSON-text rows. Called by the main window,
// the settings dialog and the 20 workers, each call on a connection of its own.

#include "utils/storage/sqlite3help.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include <sqlite3.h>

#include "utils/base/probe.h"
#include "utils/base/trace.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace sornex::storage {
namespace {

namespace probe = sornex::probe;

constexpr int kBusyTimeoutMs = 5000;
// Spare capacity of a text read by get_stored: the entries of a page's links and its findings.
constexpr size_t kEditRoom = 16 * 1024;

constexpr const char* kCreateTable =
    "create table IF NOT EXISTS configuration (ID INT PRIMARY KEY, field TEXT, value TEXT)";
constexpr const char* kSelectValue = "select value from configuration where field=?";
// The value's row and kind without its content, which is then read straight into the caller's text.
constexpr const char* kSelectValueRow = "select rowid, typeof(value) from configuration where field=?";
constexpr const char* kSelectRow = "select * from configuration where field=?";
constexpr const char* kInsertRow = "insert into configuration (field, value) values (?, ?)";
constexpr const char* kUpdateRow = "UPDATE configuration set value=? where field=?";

class Connection
{
public:
    explicit Connection(const std::string& filename)
    {
        const int rc = sqlite3_open_v2(filename.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            const std::string why = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
            sqlite3_close(m_db);
            m_db = nullptr;
            throw sornex::Error(sornex::format("cannot open the data store {}: {}", filename, why));
        }
        sqlite3_busy_handler(m_db, &Connection::on_busy, this);
    }
    // Closing drops a transaction that was not committed.
    ~Connection() { sqlite3_close_v2(m_db); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return m_db; }

    // Waits up to kBusyTimeoutMs for a lock that another connection holds. SQLite's own timeout
    // backs off to 100 ms naps; with twenty workers, the GUI thread and maybe another process
    // taking turns, such a waiter can miss every free moment and give up although each lock was
    // held only briefly. Short naps keep the wait fair.
    static int on_busy(void* self, int count)
    {
        auto* connection = static_cast<Connection*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0)
            connection->m_busy_since = now;
        if (now - connection->m_busy_since >= std::chrono::milliseconds(kBusyTimeoutMs))
            return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (count % 4) * 250));
        return 1;
    }

    void exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(sql);
    }

    [[noreturn]] void fail(const char* sql) const
    {
        throw sornex::Error(sornex::format("{} (SQLite code {}) at: {}", sqlite3_errmsg(m_db),
                                           std::to_string(sqlite3_extended_errcode(m_db)), sql));
    }

private:
    sqlite3* m_db = nullptr;
    std::chrono::steady_clock::time_point m_busy_since;
};

class Statement
{
public:
    Statement(Connection& db, const char* sql) : m_db(db), m_sql(sql)
    {
        if (sqlite3_prepare_v2(db.handle(), sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_db.fail(m_sql);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const std::string& text)
    {
        if (sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) != SQLITE_OK)
            m_db.fail(m_sql);
    }

    // True while a row is available.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        m_db.fail(m_sql);
    }

    bool column_is_null(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }
    sqlite3_int64 column_int64(int index) const { return sqlite3_column_int64(m_stmt, index); }

    // Valid until the next step() or the end of the statement; followed by a zero byte.
    std::string_view column_view(int index) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
        return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(m_stmt, index)))
                    : std::string_view();
    }

private:
    Connection& m_db;
    const char* m_sql;
    sqlite3_stmt* m_stmt = nullptr;
};

// Whether the statement that just failed to compile names a table that the store does not have:
// a store that was never written. Any other failure (a file that is not a database, a lock) is a
// failed read rather than an absent key.
bool missing_table(Connection& db)
{
    constexpr std::string_view kNoTable = "no such table:";
    return sqlite3_errcode(db.handle()) == SQLITE_ERROR &&
           std::string_view(sqlite3_errmsg(db.handle())).substr(0, kNoTable.size()) == kNoTable;
}

std::string where(const char* function, const std::string& fieldname)
{
    return sornex::format("sornex::storage::{}('{}')", function, fieldname);
}

// Whether the store keeps its texts as UTF-8 (the database header's text encoding, bytes 56..59,
// read through SQLite's own file handle while the connection holds its lock). Only then are a
// text's stored bytes the ones a select hands out.
bool keeps_utf8(Connection& db)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return false;
    unsigned char encoding[4] = {};
    return file->pMethods->xRead(file, encoding, sizeof encoding, 56) == SQLITE_OK && encoding[0] == 0 &&
           encoding[1] == 0 && encoding[2] == 0 && encoding[3] == 1;
}

// Reads the value of the row `rowid` into `text`, with room to spare for what a worker appends. A
// long value is read straight into `text`, page by page, instead of into a buffer of SQLite's and
// copied from there: no second block of the value's size (13 MB for 100,000 findings) is needed,
// and the copy is saved.
void read_value(Connection& db, sqlite3_int64 rowid, std::string& text)
{
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.handle(), "main", "configuration", "value", rowid, 0, &blob) != SQLITE_OK) {
        sqlite3_blob_close(blob);
        db.fail("the stored value");
    }
    const int size = sqlite3_blob_bytes(blob);
    text.reserve(static_cast<size_t>(size) + kEditRoom);
    text.resize(static_cast<size_t>(size));
    const int rc = size > 0 ? sqlite3_blob_read(blob, text.data(), size, 0) : SQLITE_OK;
    sqlite3_blob_close(blob);
    if (rc != SQLITE_OK)
        db.fail("the stored value");
}

} // namespace

StoredText get_stored_text(const std::string& filename, const std::string& fieldname, const std::string& default_text)
{
    StoredText result;
    result.outcome = ReadOutcome::Failed;
    const probe::Scope scope(probe::Phase::StoreRead);
    try {
        Connection db(filename);
        // The row is looked up and its value read in one read transaction: no writer comes between.
        db.exec("BEGIN");
        std::optional<Statement> select;
        try {
            select.emplace(db, kSelectValueRow);
        } catch (const sornex::Error&) {
            if (!missing_table(db))
                throw;
            result.outcome = ReadOutcome::Absent;
            throw sornex::Error(sornex::format("no table configuration in {}", filename));
        }
        select->bind(1, fieldname);
        std::size_t rows = 0;
        sqlite3_int64 rowid = 0;
        std::string kind;
        while (select->step()) {
            if (rows++ == 0) {
                rowid = select->column_int64(0);
                kind = select->column_view(1);
            }
        }
        if (rows == 0) {
            result.outcome = ReadOutcome::Absent;
            throw sornex::Error(sornex::format("no stored value for the key in {}", filename));
        }
        if (kind == "null")
            throw sornex::Error(sornex::format("the stored value in {} is NULL, not JSON text", filename));
        if (kind == "blob" || (kind == "text" && keeps_utf8(db))) {
            read_value(db, rowid, result.text);
        } else {
            // A number, or a text kept as UTF-16: as SQLite hands it out, converted to UTF-8 text.
            Statement value(db, kSelectValue);
            value.bind(1, fieldname);
            if (value.step()) {
                const std::string_view text = value.column_view(0);
                result.text.reserve(text.size() + kEditRoom);
                result.text.assign(text);
            }
        }
        select.reset();
        db.exec("COMMIT");
        result.outcome = ReadOutcome::Stored;
        result.rows = rows;
        result.is_text = kind == "text";
    } catch (const std::exception& e) {
        sornex::print_trace(where("get_value", fieldname), e);
        if (result.outcome == ReadOutcome::Failed)
            result.failure = e.what();
        result.text = default_text;
    }
    return result;
}

StoredValue decode_stored(StoredText read, const std::string& fieldname, const std::string& default_text)
{
    // The text is decoded after the connection has closed: the file's shared lock is held only
    // while SQLite reads, never while a large value is decoded.
    const probe::Scope scope(probe::Phase::Decode);
    StoredValue result;
    result.outcome = read.outcome;
    result.failure = std::move(read.failure);
    result.text = std::move(read.text);
    if (result.outcome == ReadOutcome::Stored) {
        try {
            result.value = sornex::text::json::loads_stored(result.text, &result.exact);
            return result;
        } catch (const std::exception& e) {
            result.outcome = ReadOutcome::Failed;
            result.failure = e.what();
            sornex::print_trace(where("get_value", fieldname), e);
        }
        result.text = default_text;
    }
    result.value = sornex::text::json::loads_stored(result.text, &result.exact);
    return result;
}

StoredValue get_stored(const std::string& filename, const std::string& fieldname, const rapidjson::Value& defaultvalue)
{
    std::string default_text;
    {
        const probe::Scope scope(probe::Phase::Encode);
        default_text = sornex::text::json::dumps(defaultvalue);
    }
    return decode_stored(get_stored_text(filename, fieldname, default_text), fieldname, default_text);
}

rapidjson::Document get_value(const std::string& filename, const std::string& fieldname,
                              const rapidjson::Value& defaultvalue, ReadOutcome* outcome)
{
    StoredValue stored = get_stored(filename, fieldname, defaultvalue);
    if (outcome)
        *outcome = stored.outcome;
    return std::move(stored.value);
}

rapidjson::Document get_value(const std::string& filename, const std::string& fieldname)
{
    return get_value(filename, fieldname, rapidjson::Value(""));
}

bool set_value(const std::string& filename, const std::string& fieldname, const rapidjson::Value& value,
               std::string* failure)
{
    std::string text;
    {
        const probe::Scope scope(probe::Phase::Encode);
        text = sornex::text::json::dumps(value);
    }
    return set_text(filename, fieldname, text, failure);
}

bool set_text(const std::string& filename, const std::string& fieldname, const std::string& text, std::string* failure)
{
    const probe::Scope scope(probe::Phase::Commit);
    Connection db(filename); // a store that cannot be opened is the caller's to handle
    try {
        db.exec(kCreateTable);
        // The write lock is taken before the look-up, not by upgrading a read lock: SQLite answers
        // such an upgrade with SQLITE_BUSY at once, without the busy wait, whenever another
        // connection holds the write lock. Taking it here also makes look-then-insert atomic.
        db.exec("BEGIN IMMEDIATE");
        bool exists = false;
        {
            Statement look(db, kSelectRow);
            look.bind(1, fieldname);
            while (look.step())
                exists = true;
        }
        if (exists) {
            Statement update(db, kUpdateRow);
            update.bind(1, text);
            update.bind(2, fieldname);
            update.step();
        } else {
            Statement insert(db, kInsertRow);
            insert.bind(1, fieldname);
            insert.bind(2, text);
            insert.step();
        }
        db.exec("COMMIT");
        return true;
    } catch (const std::exception& e) {
        if (failure)
            *failure = sqlite3_errmsg(db.handle());
        if (!sqlite3_get_autocommit(db.handle()))
            sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        sornex::print_trace(where("set_value", fieldname), e);
    }
    return false;
}

} // namespace sornex::storage
