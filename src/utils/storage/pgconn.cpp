// The PostgreSQL client layer under the shared task store: connections, bound statements, the
// transaction guard and the one error type (see pgconn.h for the choice of libpq).

#include "utils/storage/pgconn.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <libpq-fe.h>

#include "utils/text/hexdigit.h"

namespace sornex::storage {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::size_t kStatementShown = 80; // characters of a failed statement quoted in its error

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool is_secret_keyword(std::string_view keyword)
{
    return keyword == "password" || keyword == "sslpassword";
}

// %XX sequences decoded as libpq decodes the parts of a URI; a malformed one is kept as it is.
std::string percent_decoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = sornex::text::hex_digit(text[i + 1]);
            const int lo = sornex::text::hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::size_t uri_prefix_length(std::string_view text)
{
    for (std::string_view prefix : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
        if (starts_with(text, prefix))
            return prefix.size();
    }
    return 0;
}

// Masks the values of password=... and sslpassword=... in the query of a URI (from `from` on).
void mask_query(std::string& out, std::string_view text, std::size_t from, std::vector<std::string>* secrets)
{
    std::size_t pos = from;
    while (pos < text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view pair = text.substr(pos, end - pos);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && is_secret_keyword(percent_decoded(pair.substr(0, eq)))) {
            out.append(pair.substr(0, eq + 1));
            out.append(kMask);
            if (secrets)
                secrets->emplace_back(pair.substr(eq + 1));
        } else {
            out.append(pair);
        }
        if (end < text.size())
            out += '&';
        pos = end + 1;
    }
}

// A URI: the password of the user information and the secret query parameters. libpq ends the
// user information at the first '@' before any '/'; here it ends at that '@' or at the last '@'
// before the query, whichever comes later, so that a password holding an unencoded '@', '/' or '?'
// (which libpq misreads) is masked whole rather than shown in part.
std::string mask_uri(std::string_view text, std::size_t prefix, std::vector<std::string>* secrets)
{
    std::string out(text.substr(0, prefix));
    std::size_t pos = prefix;
    std::size_t at = std::string_view::npos;
    const std::size_t stop = text.find_first_of("@/", prefix);
    if (stop != std::string_view::npos && text[stop] == '@')
        at = stop;
    const std::size_t first_query = text.find('?', prefix);
    const std::size_t last =
        text.rfind('@', first_query == std::string_view::npos ? std::string_view::npos : first_query);
    if (last != std::string_view::npos && last >= prefix && (at == std::string_view::npos || last > at))
        at = last;
    if (at != std::string_view::npos) {
        const std::string_view userinfo = text.substr(prefix, at - prefix);
        const std::size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos) {
            out.append(userinfo.substr(0, colon + 1));
            out.append(kMask);
            if (secrets)
                secrets->emplace_back(userinfo.substr(colon + 1));
        } else {
            out.append(userinfo);
        }
        out += '@';
        pos = at + 1;
    }
    const std::size_t query = text.find('?', pos);
    if (query == std::string_view::npos) {
        out.append(text.substr(pos));
        return out;
    }
    out.append(text.substr(pos, query + 1 - pos));
    mask_query(out, text, query + 1, secrets);
    return out;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// key=value pairs, read the way libpq reads them: values plain up to white space or single-quoted,
// with backslash escapes in both. Only the secret values change; spacing and quoting are kept.
std::string mask_pairs(std::string_view text, std::vector<std::string>* secrets)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        while (pos < text.size() && is_space(text[pos]))
            ++pos;
        const std::size_t key_begin = pos;
        while (pos < text.size() && !is_space(text[pos]) && text[pos] != '=')
            ++pos;
        const std::string_view keyword = text.substr(key_begin, pos - key_begin);
        while (pos < text.size() && is_space(text[pos]))
            ++pos;
        if (pos >= text.size() || text[pos] != '=') {
            out.append(text.substr(start));
            return out;
        }
        ++pos;
        while (pos < text.size() && is_space(text[pos]))
            ++pos;
        out.append(text.substr(start, pos - start));
        const std::size_t value_begin = pos;
        std::string value;
        if (pos < text.size() && text[pos] == '\'') {
            ++pos;
            while (pos < text.size() && text[pos] != '\'') {
                if (text[pos] == '\\' && pos + 1 < text.size())
                    ++pos;
                value += text[pos++];
            }
            if (pos < text.size())
                ++pos; // the closing quote
        } else {
            while (pos < text.size() && !is_space(text[pos])) {
                if (text[pos] == '\\' && pos + 1 < text.size())
                    ++pos;
                value += text[pos++];
            }
        }
        const std::string_view written = text.substr(value_begin, pos - value_begin);
        if (is_secret_keyword(keyword)) {
            out.append(kMask);
            if (secrets) {
                secrets->emplace_back(written);
                secrets->push_back(value);
            }
        } else {
            out.append(written);
        }
    }
    return out;
}

// What a connection string holds that must not be shown.
struct Secrets
{
    std::string masked;             // the text with its secrets masked
    std::vector<std::string> spans; // the secrets as written, and percent-decoded
    std::vector<std::string> libpq; // the passwords as libpq reads them
    bool readable = false;          // libpq reads the text at all
    bool uri = false;
};

Secrets find_secrets(std::string_view conninfo)
{
    Secrets found;
    const std::string text(conninfo);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
    if (error)
        PQfreemem(error); // never shown: it may quote the piece of the text it could not read
    if (options) {
        found.readable = true;
        for (const PQconninfoOption* o = options; o->keyword; ++o) {
            if (o->val && *o->val && is_secret_keyword(o->keyword))
                found.libpq.emplace_back(o->val);
        }
        PQconninfoFree(options);
    }
    const std::size_t prefix = uri_prefix_length(conninfo);
    found.uri = prefix > 0;
    if (prefix > 0)
        found.masked = mask_uri(conninfo, prefix, &found.spans);
    else if (conninfo.find('=') != std::string_view::npos)
        found.masked = mask_pairs(conninfo, &found.spans);
    else {
        found.masked = text; // a bare database name, which libpq takes as it is
        found.readable = true;
    }
    const std::size_t n = found.spans.size();
    for (std::size_t i = 0; i < n; ++i)
        found.spans.push_back(percent_decoded(found.spans[i]));
    return found;
}

// Whether libpq reads each password that this module masks in a URI as that whole password; when
// not (a password with an unencoded '/', '@' or '?'), pieces of it may turn up as a host, a port or
// a database name in libpq's messages. (key=value pairs are masked the way libpq reads them.)
bool libpq_agrees(const Secrets& found)
{
    if (!found.readable)
        return false;
    if (!found.uri)
        return true;
    const std::size_t written = found.spans.size() / 2; // then their decoded spellings
    for (std::size_t i = 0; i < written; ++i) {
        const auto known = [&](const std::string& s) {
            return std::find(found.libpq.begin(), found.libpq.end(), s) != found.libpq.end();
        };
        if (!found.spans[i].empty() && !known(found.spans[i]) && !known(found.spans[i + written]))
            return false;
    }
    return true;
}

// libpq's and the server's messages as one line: an indented line that does not start a sentence
// continues the one before it, the others are joined with "; " (a message that libpq repeats for
// each attempt, once), blanks are collapsed.
std::string one_line(std::string_view text)
{
    std::vector<std::string> parts;
    std::string current;
    bool blank = false;
    const auto flush = [&] {
        if (!current.empty() && std::find(parts.begin(), parts.end(), current) == parts.end())
            parts.push_back(current);
        current.clear();
        blank = false;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        std::size_t next = i + 1;
        while (c == '\n' && next < text.size() && (text[next] == '\t' || text[next] == ' '))
            ++next;
        // An indented line that starts a sentence is a part of its own.
        if (c == '\n' &&
            (next == i + 1 || (next < text.size() && std::isupper(static_cast<unsigned char>(text[next]))))) {
            flush();
        } else if (is_space(c)) {
            blank = true;
        } else {
            if (blank && !current.empty())
                current += ' ';
            blank = false;
            current += c;
        }
    }
    flush();
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

std::string without_secrets(std::string text, std::vector<std::string> secrets)
{
    // Longest first, so that a secret that contains another is replaced whole.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& s : secrets) {
        if (s.empty())
            continue;
        for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kMask.size()))
            text.replace(at, s.size(), kMask);
    }
    return text;
}

bool is_connection_state(std::string_view sqlstate)
{
    // Class 08 (connection exception), and the server ending the session: administrator command
    // (also a shutdown), crash of another server process, still starting up or shutting down, an
    // idle session timed out.
    return starts_with(sqlstate, "08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03" ||
           sqlstate == "57P05";
}

std::string statement_head(const std::string& sql)
{
    std::string head = one_line(sql);
    if (head.size() > kStatementShown)
        head = head.substr(0, kStatementShown) + "...";
    return head;
}

} // namespace

// ---------------------------------------------------------------------------------------------

PgError::PgError(Kind kind, const std::string& what, std::string sqlstate)
    : sornex::Error(what), m_kind(kind), m_sqlstate(std::move(sqlstate))
{}

bool is_postgres_uri(std::string_view text)
{
    return uri_prefix_length(text) > 0;
}

bool is_postgres_conninfo(std::string_view text)
{
    if (is_postgres_uri(text))
        return true;
    if (text.find('=') == std::string_view::npos)
        return false;
    const std::string copy(text);
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(copy.c_str(), &error);
    if (error)
        PQfreemem(error);
    if (!options)
        return false;
    PQconninfoFree(options);
    return true;
}

std::string foreign_scheme(std::string_view text)
{
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0 || is_postgres_uri(text))
        return std::string();
    for (std::size_t i = 0; i < sep; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return std::string();
    }
    return std::string(text.substr(0, sep));
}

std::string redacted(std::string_view conninfo)
{
    return find_secrets(conninfo).masked;
}

std::optional<std::string> PgResult::scalar() const
{
    if (rows.empty() || rows.front().empty())
        return std::nullopt;
    return rows.front().front();
}

// ---------------------------------------------------------------------------------------------
// PgConnection

struct PgConnection::Impl
{
    PGconn* conn = nullptr;
    std::string description;
    std::vector<std::string> secrets; // every spelling of the connection string's passwords
    NoticeSink notice;
    bool broken = false; // a statement failed as a lost connection: never used again

    ~Impl()
    {
        if (conn)
            PQfinish(conn);
    }

    std::string clean(std::string_view message) const { return without_secrets(one_line(message), secrets); }

    void check_open() const
    {
        if (broken || PQstatus(conn) != CONNECTION_OK) {
            throw PgError(PgError::Kind::ConnectionLost,
                          sornex::format("PostgreSQL connection to {} was lost earlier", description));
        }
    }

    // Throws the failure of a statement (result may be null when libpq could not even send it).
    [[noreturn]] void fail(const PGresult* result, const std::string& sql)
    {
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string sqlstate = state ? state : "";
        const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        std::string why;
        if (primary) {
            why = clean(primary);
            if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
                why += " (" + clean(detail) + ")";
            why += " [" + sqlstate + "]";
        } else {
            // A failure on the client's side: the connection broke, or the statement was not sent.
            why = clean(result ? PQresultErrorMessage(result) : "");
            if (why.empty())
                why = clean(PQerrorMessage(conn));
        }
        // A failure that the server did not report (no primary message, no SQLSTATE) is libpq's:
        // the connection broke while the statement was sent or its answer awaited. libpq does not
        // always mark such a connection bad at once (a write that failed, a read cut short), and
        // a statement that got no answer may or may not have taken effect: it counts as a lost
        // connection, and the connection is not used again.
        PgError::Kind kind = PgError::Kind::Other;
        if (PQstatus(conn) != CONNECTION_OK || is_connection_state(sqlstate) || !primary) {
            kind = PgError::Kind::ConnectionLost;
            broken = true;
        } else if (sqlstate == "40001" || sqlstate == "40P01")
            kind = PgError::Kind::RetryTransaction;
        throw PgError(kind, sornex::format("PostgreSQL: {}, in: {}", why, statement_head(sql)), sqlstate);
    }

    static void on_notice(void* self, const PGresult* result)
    {
        auto* impl = static_cast<Impl*>(self);
        if (!impl->notice)
            return;
        const std::string line = impl->clean(PQresultErrorMessage(result));
        impl->notice(line);
    }
};

PgConnection::PgConnection(const std::string& conninfo) : PgConnection(conninfo, {}) {}

PgConnection::PgConnection(const std::string& conninfo,
                           const std::vector<std::pair<std::string, std::string>>& defaults)
    : m_impl(std::make_unique<Impl>())
{
    Secrets found = find_secrets(conninfo);
    m_impl->description = found.masked;
    m_impl->secrets = found.spans;
    m_impl->secrets.insert(m_impl->secrets.end(), found.libpq.begin(), found.libpq.end());
    // The program's texts are UTF-8 whatever PGCLIENTENCODING says; keywords after the expanded
    // connection string win over it, the ones before it are only defaults.
    std::vector<const char*> keywords, values;
    for (const auto& [keyword, value] : defaults) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    for (const auto& [keyword, value] : {std::pair<const char*, const char*>{"fallback_application_name", "sornex"},
                                         {"dbname", conninfo.c_str()},
                                         {"client_encoding", "UTF8"}}) {
        keywords.push_back(keyword);
        values.push_back(value);
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    m_impl->conn = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (!m_impl->conn)
        throw PgError(PgError::Kind::ConnectFailed, "cannot connect to PostgreSQL: out of memory");
    if (PQstatus(m_impl->conn) != CONNECTION_OK) {
        std::string why;
        if (!found.readable)
            why = "libpq cannot read the connection string";
        else if (!libpq_agrees(found))
            why = "libpq reads the connection string differently (in a URI, a password's '@', '/' and '?' must "
                  "be percent-encoded)";
        else
            why = m_impl->clean(PQerrorMessage(m_impl->conn));
        throw PgError(PgError::Kind::ConnectFailed,
                      sornex::format("cannot connect to PostgreSQL at {}: {}", m_impl->description, why));
    }
    PQsetNoticeReceiver(m_impl->conn, &Impl::on_notice, m_impl.get());
}

PgConnection::~PgConnection() = default;
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;

PgResult PgConnection::exec(const std::string& sql, std::initializer_list<PgParam> params)
{
    return run(sql, params.begin(), params.size());
}

PgResult PgConnection::exec(const std::string& sql, const std::vector<PgParam>& params)
{
    return run(sql, params.data(), params.size());
}

PgResult PgConnection::run(const std::string& sql, const PgParam* params, std::size_t count)
{
    PGconn* conn = m_impl->conn;
    m_impl->check_open();
    std::vector<const char*> values(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<std::string>& text = params[i].text();
        if (!text)
            continue;
        if (text->find('\0') != std::string::npos) {
            throw PgError(PgError::Kind::Other, sornex::format("parameter ${} holds a NUL byte, which PostgreSQL "
                                                               "texts cannot store, in: {}",
                                                               std::to_string(i + 1), statement_head(sql)));
        }
        values[i] = text->c_str();
    }
    PGresult* raw = PQexecParams(conn, sql.c_str(), int(count), nullptr, values.data(), nullptr, nullptr, 0);
    std::unique_ptr<PGresult, decltype(&PQclear)> result(raw, &PQclear);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        // Not offered here; end the copy so that the connection stays usable.
        if (status == PGRES_COPY_IN)
            PQputCopyEnd(conn, "COPY is not supported by this client");
        char* row = nullptr;
        while (status != PGRES_COPY_IN && PQgetCopyData(conn, &row, 0) > 0)
            PQfreemem(row);
        while (PGresult* rest = PQgetResult(conn))
            PQclear(rest);
        throw PgError(PgError::Kind::Other,
                      sornex::format("COPY is not supported by this client, in: {}", statement_head(sql)));
    }
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
        m_impl->fail(result.get(), sql);

    PgResult out;
    PGresult* r = result.get();
    out.command = PQcmdStatus(r);
    const char* tuples = PQcmdTuples(r);
    out.affected = tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0;
    const int columns = PQnfields(r);
    const int rows = PQntuples(r);
    out.columns.reserve(std::size_t(columns));
    for (int c = 0; c < columns; ++c)
        out.columns.emplace_back(PQfname(r, c));
    out.rows.reserve(std::size_t(rows));
    for (int i = 0; i < rows; ++i) {
        PgRow row;
        row.reserve(std::size_t(columns));
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(r, i, c))
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(PQgetvalue(r, i, c), std::size_t(PQgetlength(r, i, c))));
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

void PgConnection::exec_script(const std::string& sql)
{
    PGconn* conn = m_impl->conn;
    m_impl->check_open();
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql.c_str()), &PQclear);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY)
        return;
    m_impl->fail(result.get(), sql);
}

bool PgConnection::is_open() const
{
    return !m_impl->broken && PQstatus(m_impl->conn) == CONNECTION_OK;
}

bool PgConnection::in_transaction() const
{
    const PGTransactionStatusType s = PQtransactionStatus(m_impl->conn);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

const std::string& PgConnection::description() const
{
    return m_impl->description;
}

int PgConnection::server_version() const
{
    return PQserverVersion(m_impl->conn);
}

void PgConnection::set_notice_sink(NoticeSink sink)
{
    m_impl->notice = std::move(sink);
}

// ---------------------------------------------------------------------------------------------
// PgTransaction

PgTransaction::PgTransaction(PgConnection& connection, Isolation isolation) : m_connection(connection)
{
    switch (isolation) {
    case Isolation::ReadCommitted:
        m_connection.exec("BEGIN");
        break;
    case Isolation::RepeatableRead:
        m_connection.exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
        break;
    case Isolation::Serializable:
        m_connection.exec("BEGIN ISOLATION LEVEL SERIALIZABLE");
        break;
    }
    m_active = true;
}

PgTransaction::~PgTransaction()
{
    if (!m_active || !m_connection.is_open())
        return;
    try {
        m_connection.exec("ROLLBACK");
    } catch (const std::exception&) {
        // The server rolls back by itself when the session ends; nothing better to do here.
    }
}

void PgTransaction::commit()
{
    if (!m_active)
        throw PgError(PgError::Kind::Other, "PostgreSQL: commit of a transaction that is already over");
    m_active = false;
    const PgResult result = m_connection.exec("COMMIT");
    // The server answers COMMIT in a failed transaction with a rollback, not with an error.
    if (result.command != "COMMIT") {
        throw PgError(PgError::Kind::Other,
                      "PostgreSQL: the transaction was rolled back, since one of its statements had failed");
    }
}

void PgTransaction::rollback()
{
    if (!m_active)
        return;
    m_active = false;
    m_connection.exec("ROLLBACK");
}

} // namespace sornex::storage
