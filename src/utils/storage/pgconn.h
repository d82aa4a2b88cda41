#pragma once
// A thin RAII layer over libpq, PostgreSQL's own C client, for the stores that keep a crawl task in
// a PostgreSQL database shared by many harvesters. It offers what such a store needs and no more:
// a connection made from any libpq connection string or URI, statements whose values always travel
// as bound parameters, results as rows of optional texts, a transaction guard, and one exception
// type whose text never shows a password and whose kind tells the caller what may help.
//
// libpq rather than libpqxx: libpq's ABI has been stable for decades (libpq5), so the program does
// not break with a Debian update of a C++ library; it leaves pipelining, COPY, notices and error
// fields fully in our hands; it is already on every machine with a PostgreSQL client; and the
// project's utilities report failures with their own exception type (sornex::Error) anyway.
//
// A connection belongs to one thread at a time; libpq itself is thread-safe for separate
// connections. libpq reads its environment variables (PGHOST, PGPASSWORD, PGSSLMODE, ...),
// ~/.pgpass and the service file as usual; nothing here interprets them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/base/trace.h"

namespace sornex::storage {

// Every failure of this layer. what() is one line and never contains a password.
class PgError : public sornex::Error
{
public:
    enum class Kind
    {
        // The server could not be reached, or refused the connection (address, authentication,
        // TLS, database name). Retrying helps only when the server was down or starting up.
        ConnectFailed,
        // An open connection broke (server restart or crash, network, administrator). Make a new
        // connection and redo the transaction; a COMMIT cut off this way may or may not have
        // taken effect.
        ConnectionLost,
        // The transaction lost a serialization conflict or a deadlock (SQLSTATE 40001, 40P01) and
        // was rolled back: run it again from its BEGIN.
        RetryTransaction,
        // Anything else: a fault of the statement, the data or the program.
        Other
    };

    PgError(Kind kind, const std::string& what, std::string sqlstate = std::string());

    Kind kind() const { return m_kind; }
    // The five-character SQLSTATE the server reported, or empty when the failure was the client's.
    const std::string& sqlstate() const { return m_sqlstate; }

private:
    Kind m_kind;
    std::string m_sqlstate;
};

// True when text is a URI that libpq takes as a connection string (postgresql:// or postgres://,
// lower case as libpq requires), as opposed to the name of a file.
bool is_postgres_uri(std::string_view text);
// True when text is a PostgreSQL connection string of either form: such a URI, or libpq's
// key=value pairs ("host=db dbname=crawl user=harvester"), which libpq reads without an error.
bool is_postgres_conninfo(std::string_view text);
// The scheme of a text that begins like an address of another kind ("mysql://..."), else empty.
std::string foreign_scheme(std::string_view text);

// The connection string (URI or key=value form) with the values of password and sslpassword
// replaced by "***", for messages and logs; everything else is kept as written. A URI's password
// that holds an unencoded '@', '/' or '?' (which libpq misreads) is masked whole as well.
std::string redacted(std::string_view conninfo);

// One bound parameter: a text, or SQL NULL. Numbers are written in decimal.
class PgParam
{
public:
    PgParam(std::nullopt_t) {}
    PgParam(std::string text) : m_text(std::move(text)) {}
    PgParam(std::string_view text) : m_text(std::string(text)) {}
    PgParam(const char* text) : m_text(text ? std::optional<std::string>(text) : std::nullopt) {} // nullptr: NULL
    PgParam(std::optional<std::string> text) : m_text(std::move(text)) {}
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                                      !std::is_same_v<T, char>>>
    PgParam(T number) : m_text(std::to_string(number))
    {}
    PgParam(bool value) : m_text(value ? "true" : "false") {}

    const std::optional<std::string>& text() const { return m_text; }

private:
    std::optional<std::string> m_text;
};

using PgRow = std::vector<std::optional<std::string>>;

// The whole result of one statement, copied out of libpq's result.
struct PgResult
{
    std::vector<std::string> columns;
    std::vector<PgRow> rows;
    // Rows inserted, updated, deleted, selected, moved or copied, as the command tag says; 0 for
    // commands that report none.
    std::int64_t affected = 0;
    std::string command; // the command tag, e.g. "UPDATE 1"

    bool empty() const { return rows.empty(); }
    // The first column of the first row; nullopt when there is no row or the value is NULL.
    std::optional<std::string> scalar() const;
};

class PgConnection final
{
public:
    // Connects with a libpq connection string: a URI, key=value pairs, or a bare database name;
    // libpq fills in the rest from its environment variables and defaults. The client encoding is
    // always UTF-8. Throws PgError (ConnectFailed).
    explicit PgConnection(const std::string& conninfo);
    // The same, with libpq keywords and values that apply unless the connection string sets them
    // (TCP keepalives and timeouts of a client that runs for hours, say). They win over libpq's
    // environment variables, so a caller that wants those to count leaves the keyword out.
    PgConnection(const std::string& conninfo, const std::vector<std::pair<std::string, std::string>>& defaults);
    ~PgConnection();
    // A connection moved from may only be destroyed or assigned to.
    PgConnection(PgConnection&&) noexcept;
    PgConnection& operator=(PgConnection&&) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs one statement with parameters $1, $2, ... bound as texts (never spliced into the SQL;
    // a statement string holds exactly one statement). A text with a NUL byte is refused, since
    // PostgreSQL's texts cannot hold one. Throws PgError.
    PgResult exec(const std::string& sql, std::initializer_list<PgParam> params = {});
    PgResult exec(const std::string& sql, const std::vector<PgParam>& params);
    // Runs a fixed script of several statements without parameters (a schema, say). Throws PgError.
    void exec_script(const std::string& sql);

    // False once the connection broke; a broken connection stays broken (make a new one).
    bool is_open() const;
    // Inside a transaction block (also a failed one that still waits for its ROLLBACK).
    bool in_transaction() const;
    // The connection string as given, with its passwords replaced (see redacted).
    const std::string& description() const;
    // The server's version number, e.g. 150018.
    int server_version() const;

    // Where the server's notices and warnings go, one line each, called on the thread that runs the
    // statement; by default they are dropped (libpq would write them to the error stream).
    using NoticeSink = std::function<void(std::string_view line)>;
    void set_notice_sink(NoticeSink sink);

private:
    struct Impl;
    PgResult run(const std::string& sql, const PgParam* params, std::size_t count);
    std::unique_ptr<Impl> m_impl;
};

// A transaction that is rolled back unless commit() is reached: on an exception, an early return,
// or a commit() that failed. Its statements run on the connection as usual.
class PgTransaction final
{
public:
    enum class Isolation
    {
        ReadCommitted,
        RepeatableRead,
        Serializable
    };

    explicit PgTransaction(PgConnection& connection, Isolation isolation = Isolation::ReadCommitted);
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    // Commits; throws PgError when the server did not commit (a statement of the transaction had
    // failed, or a serialization conflict showed at the end). The transaction is over either way.
    void commit();
    // Rolls back now rather than at the end of the scope.
    void rollback();
    bool active() const { return m_active; }

private:
    PgConnection& m_connection;
    bool m_active = false;
};

} // namespace sornex::storage
