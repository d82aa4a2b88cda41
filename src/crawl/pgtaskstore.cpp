// The web task's store on PostgreSQL (see pgtaskstore.h and docs/pgstore.md): the schema and its
// functions, the connections of the calling threads, leases, and the retries that carry the
// workers over a lost connection or a restarted server.
//
// Each worker step is one statement, so one round trip and one transaction: take is an UPDATE of
// the oldest free queue row (FOR UPDATE SKIP LOCKED: no entry goes to two takers, no taker waits
// for another), seed and finish are PL/pgSQL functions of the schema that get the page as arrays.
// The values always travel as bound parameters (arrays in PostgreSQL's array text form); the only
// text put into SQL is the schema's name, checked against a strict pattern and double-quoted.

#include "crawl/pgtaskstore.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <unistd.h>

#include "crawl/webfilestore.h"
#include "crawl/windowstore.h"
#include "utils/net/weburl.h"
#include "utils/storage/pgconn.h"
#include "utils/storage/sqlite3help.h"

namespace crawl {
namespace {

using sornex::storage::PgConnection;
using sornex::storage::PgError;
using sornex::storage::PgParam;
using sornex::storage::PgResult;
using sornex::storage::PgRow;
using sornex::storage::PgTransaction;
using Clock = std::chrono::steady_clock;

constexpr int kSchemaVersion = 2;
constexpr const char* kKind = "sornex web task";
// Rows of the counts table: each connection adds its changes to one of them, so that concurrent
// transactions do not queue for one row lock (docs/pgstore.md has the measurement).
constexpr int kCountSlots = 16;
// The error that finish raises when the entry's lease passed to another holder while it worked.
constexpr const char* kLeaseLost = "SXL01";
// Rows per statement when entries or findings are copied in bulk, and per read of the findings.
constexpr std::size_t kBatch = 1000;
// The PostgreSQL features used: sha256() came with 11, plan_cache_mode with 12.
constexpr int kMinServerVersion = 120000;
// Outcomes of seeds and finishes older than this are dropped when a store opens: by then no
// harvester still waits to learn whether its commit went through.
constexpr const char* kOutcomeAge = "1 day";
// Two keys of the advisory lock that serialises creating, migrating and importing a schema:
// "sorn" and the hash of the schema's name.
constexpr int kLockClass = 0x736f726e;
constexpr int kConflictRetries = 20;
// How long after the server started no lease that ran out is taken over: the holders reconnect
// within a few seconds (the retries pause 2 s at most) and renew what they hold first.
constexpr const char* kRestartGrace = "10 seconds";

// Tables, indexes and functions; @S@ is the double-quoted schema name. docs/pgstore.md explains
// each table and the locking order that the functions keep. The functions plan their statements
// once per session (force_generic_plan): left to choose, PostgreSQL planned the statements that
// take arrays anew on every call, which doubled the server's work of a page (docs/pgstore.md).
const char* const kSchemaSql = R"SQL(
CREATE TABLE @S@.meta (
    one boolean PRIMARY KEY DEFAULT true CHECK (one),
    kind text NOT NULL,
    version integer NOT NULL,
    settings text,
    seeded boolean NOT NULL DEFAULT false,
    created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE @S@.counts (
    slot smallint PRIMARY KEY,
    waiting bigint NOT NULL DEFAULT 0,
    fetched bigint NOT NULL DEFAULT 0,
    findings bigint NOT NULL DEFAULT 0
) WITH (fillfactor = 20);
CREATE TABLE @S@.addresses (
    key bytea PRIMARY KEY,
    url text NOT NULL,
    depth bigint NOT NULL,
    queued boolean NOT NULL,
    fetched boolean NOT NULL
);
CREATE TABLE @S@.queue (
    id bigserial PRIMARY KEY,
    key bytea NOT NULL UNIQUE,
    url text NOT NULL,
    source_kwd text NOT NULL,
    depth bigint NOT NULL,
    holder bigint,
    lease_until timestamptz
) WITH (fillfactor = 70, autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 5000);
CREATE TABLE @S@.findings (
    id bigserial PRIMARY KEY,
    key bytea NOT NULL UNIQUE,
    data text NOT NULL,
    url text NOT NULL,
    kwd text NOT NULL,
    depth bigint NOT NULL
);
CREATE TABLE @S@.outcomes (
    token bigint PRIMARY KEY,
    made timestamptz NOT NULL DEFAULT now(),
    new_findings integer[] NOT NULL,
    queued bigint NOT NULL
);

CREATE FUNCTION @S@.text_key(t text) RETURNS bytea LANGUAGE sql STABLE STRICT PARALLEL SAFE
AS $$ SELECT sha256(convert_to(t, 'UTF8')) $$;

CREATE FUNCTION @S@.seed(p_urls text[], p_kwds text[], p_depths bigint[], p_slot integer, p_token bigint,
                         p_forget bigint) RETURNS bigint LANGUAGE plpgsql
SET plan_cache_mode = force_generic_plan AS $$
DECLARE
    joined bigint;
BEGIN
    IF p_forget <> p_token THEN
        DELETE FROM @S@.outcomes WHERE token = p_forget;
    END IF;
    SELECT o.queued INTO joined FROM @S@.outcomes o WHERE o.token = p_token;
    IF FOUND THEN
        RETURN joined;
    END IF;
    WITH s AS (
        SELECT DISTINCT ON (k) k, u, kw, dp, p
        FROM (SELECT @S@.text_key(t.u) AS k, t.u, t.kw, t.dp, t.p
              FROM unnest(p_urls, p_kwds, p_depths) WITH ORDINALITY AS t(u, kw, dp, p)) x
        ORDER BY k, p
    ), ins AS (
        INSERT INTO @S@.addresses (key, url, depth, queued, fetched)
        SELECT k, u, dp, true, false FROM s ORDER BY k
        ON CONFLICT (key) DO NOTHING
        RETURNING key
    ), q AS (
        INSERT INTO @S@.queue (key, url, source_kwd, depth)
        SELECT s.k, s.u, s.kw, s.dp FROM s JOIN ins ON ins.key = s.k ORDER BY s.p
        RETURNING 1
    )
    SELECT count(*) INTO joined FROM q;
    UPDATE @S@.meta SET seeded = true WHERE NOT seeded;
    IF joined > 0 THEN
        UPDATE @S@.counts SET waiting = waiting + joined WHERE slot = p_slot;
        IF NOT FOUND THEN
            INSERT INTO @S@.counts AS c (slot, waiting) VALUES (p_slot, joined)
            ON CONFLICT (slot) DO UPDATE SET waiting = c.waiting + excluded.waiting;
        END IF;
    END IF;
    INSERT INTO @S@.outcomes (token, new_findings, queued) VALUES (p_token, '{}', joined);
    RETURN joined;
END $$;

)SQL";

// The function that finishes a page, made with the tables and by the migration to version 2. Every
// statement in it works on the page's rows as one set (arrays unnested and joined with the tables'
// indexes), so that its time grows with the page's links and findings, not with their square; the
// locks it takes come in one order for every writer (docs/pgstore.md, "No waits in a circle"):
// addresses in key order, in one statement; then queue rows in id order, in one statement; then
// findings in key order; the counts row last.
const char* const kFinishSql = R"SQL(
CREATE OR REPLACE FUNCTION @S@.finish(p_id bigint, p_token bigint, p_limit bigint, p_fetched text[],
                                      p_findings text[], p_links text[], p_slot integer, p_forget bigint,
                                      OUT current boolean, OUT new_findings integer[], OUT queued bigint)
LANGUAGE plpgsql SET plan_cache_mode = force_generic_plan SET work_mem = '64MB' AS $$
DECLARE
    e record;
    d bigint;
    nd bigint;
    own bytea;
    mine xid;
    own_depth bigint;
    again bigint;
    kwd text;
    c_key bytea[];
    c_url text[];
    c_fetch boolean[];
    c_link boolean[];
    c_pos bigint[];
    c_depth bigint[];
    c_queued boolean[];
    c_fetched boolean[];
    c_fresh boolean[];
    lock_keys bytea[];
    hop_keys bytea[];
    gone bytea[];
    n integer;
    n_new integer;
    n_waiting bigint := -1;
    n_fetched bigint := 0;
    n_findings bigint := 0;
BEGIN
    queued := 0;
    IF p_forget <> p_token THEN
        DELETE FROM @S@.outcomes WHERE token = p_forget;
    END IF;
    SELECT q.key, q.url, q.source_kwd, q.depth INTO e FROM @S@.queue q WHERE q.id = p_id AND q.holder = p_token;
    IF NOT FOUND THEN
        -- Not held: either this finish took effect already (its caller did not learn it) or the
        -- lease went to another holder.
        SELECT true, o.new_findings, o.queued INTO current, new_findings, queued
        FROM @S@.outcomes o WHERE o.token = p_token;
        IF NOT FOUND THEN
            current := false;
            new_findings := '{}';
            queued := 0;
        END IF;
        RETURN;
    END IF;
    current := true;
    own := e.key;
    d := e.depth;
    nd := d + 1;
    -- Rows that this transaction inserts carry its id as their xmin.
    mine := (txid_current() % 4294967296)::text::xid;

    -- The addresses this page may change, one row each, in key order: the entry's own, the ones
    -- fetched, and each link that the task does not know at nd or shorter (depths only ever
    -- shrink, so a look without a lock is enough to leave the others alone). The look is a scalar
    -- subquery, one index probe per row whatever the planner thinks of the table's size (a NOT
    -- EXISTS in this OR may become a hashed subplan over the whole table).
    SELECT coalesce(array_agg(k), '{}'), coalesce(array_agg(u), '{}'), coalesce(array_agg(f), '{}'),
           coalesce(array_agg(l), '{}'), coalesce(array_agg(p), '{}')
    INTO c_key, c_url, c_fetch, c_link, c_pos
    FROM (SELECT k, u, f, l, p
          FROM (SELECT k, min(u) AS u, bool_or(f) AS f, bool_or(l) AS l, min(p) AS p
                FROM (SELECT own AS k, e.url AS u, false AS f, false AS l, NULL::bigint AS p
                      UNION ALL
                      SELECT @S@.text_key(t.u), t.u, true, false, NULL FROM unnest(p_fetched) AS t(u)
                      UNION ALL
                      SELECT @S@.text_key(t.u), t.u, false, true, t.p
                      FROM unnest(p_links) WITH ORDINALITY AS t(u, p)
                      WHERE d < p_limit) x
                GROUP BY k) y
          WHERE y.k = own OR y.f OR coalesce((SELECT a.depth FROM @S@.addresses a WHERE a.key = y.k), nd + 1) > nd
          ORDER BY k) z;

    -- Every one of them locked or inserted in one pass in key order: an unknown address is inserted
    -- as it ends (a hop fetched at d, a link queued at nd), a known one is only locked (DO UPDATE
    -- ... WHERE false locks the row without writing it), and one that another transaction is
    -- inserting at this moment is waited for and then locked. Every writer takes addresses in key
    -- order, so no two transactions wait for each other in a circle.
    INSERT INTO @S@.addresses AS a (key, url, depth, queued, fetched)
    SELECT t.k, t.u, CASE WHEN t.f THEN d ELSE nd END, NOT t.f, t.f
    FROM unnest(c_key, c_url, c_fetch) AS t(k, u, f)
    ORDER BY t.k
    ON CONFLICT (key) DO UPDATE SET depth = a.depth WHERE false;

    -- A shorter way to the entry found since it was read above: it is queued again from there, so
    -- that its links go as far as they may.
    SELECT a.depth INTO own_depth FROM @S@.addresses a WHERE a.key = own;
    IF own_depth < d AND own_depth < p_limit THEN
        again := own_depth;
    END IF;

    -- The queue rows of the known addresses that are queued (the entry's own among them), locked
    -- in id order, as renew and release lock theirs; and the redirect hops to an address queued no
    -- shorter than this page, which leave the queue unless another worker holds them.
    -- What each address held when it was locked, beside the page's arrays (they cannot change under
    -- the lock, and this transaction changes none of them before the last statement).
    SELECT coalesce(array_agg(w.depth), '{}'), coalesce(array_agg(w.queued), '{}'), coalesce(array_agg(w.fetched), '{}'),
           coalesce(array_agg(w.fresh), '{}'),
           coalesce(array_agg(w.k) FILTER (WHERE w.queued AND NOT w.fresh), '{}'),
           coalesce(array_agg(w.k) FILTER (WHERE w.queued AND NOT w.fresh AND w.f AND w.k <> own AND w.depth >= d), '{}')
    INTO c_depth, c_queued, c_fetched, c_fresh, lock_keys, hop_keys
    FROM (SELECT t.k, t.f, a.depth, a.queued, a.fetched, a.xmin = mine AS fresh
          FROM unnest(c_key, c_fetch) WITH ORDINALITY AS t(k, f, i) JOIN @S@.addresses a ON a.key = t.k
          ORDER BY t.i) w;
    IF cardinality(c_depth) <> cardinality(c_key) THEN
        RAISE EXCEPTION 'an address of the page was not stored';
    END IF;
    SELECT count(*) INTO n
    FROM (SELECT q.id FROM unnest(lock_keys) AS t(k) JOIN @S@.queue q ON q.key = t.k ORDER BY q.id FOR UPDATE OF q) x;
    WITH g AS (
        DELETE FROM @S@.queue q USING unnest(hop_keys) AS t(k)
        WHERE q.key = t.k AND (q.lease_until IS NULL OR q.lease_until < now())
        RETURNING q.key
    )
    SELECT coalesce(array_agg(g.key), '{}') INTO gone FROM g;

    -- The entry leaves the queue. Had its lease passed to another holder meanwhile, nothing of this
    -- transaction may stay.
    DELETE FROM @S@.queue WHERE id = p_id AND holder = p_token RETURNING source_kwd INTO kwd;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'the lease has passed to another holder' USING ERRCODE = 'SXL01';
    END IF;
    n_waiting := n_waiting - cardinality(gone);
    IF again IS NOT NULL THEN
        INSERT INTO @S@.queue (key, url, source_kwd, depth) VALUES (own, e.url, kwd, again);
        n_waiting := n_waiting + 1;
    END IF;

    -- What becomes of each address, as the file store decides it, and all of it written at once:
    -- the addresses changed, the queued ones moved up in place (they keep their turn), the links
    -- that join the queue in page order.
    WITH x AS MATERIALIZED (
        SELECT t.k, t.u, t.f, t.l, t.p, t.old_depth, t.old_queued, t.old_fetched, t.fresh, t.k = own AS is_own,
               CASE WHEN t.k = own THEN again IS NOT NULL AND t.old_queued ELSE t.old_queued END
                   AND NOT t.k = ANY (gone) AS q1,
               CASE WHEN t.f AND d < t.old_depth THEN d ELSE t.old_depth END AS depth1
        FROM unnest(c_key, c_url, c_fetch, c_link, c_pos, c_depth, c_queued, c_fetched, c_fresh)
             AS t(k, u, f, l, p, old_depth, old_queued, old_fetched, fresh)
    ), y AS MATERIALIZED (
        SELECT x.*, x.l AND nd < x.depth1 AS moved, x.old_fetched OR x.f AS fetched2 FROM x WHERE NOT x.fresh
    ), z AS MATERIALIZED (
        SELECT y.*, y.moved AND NOT y.q1 AND (NOT y.fetched2 OR nd < p_limit) AS joins,
               CASE WHEN y.moved THEN nd ELSE y.depth1 END AS depth2
        FROM y
    ), upd_addr AS (
        UPDATE @S@.addresses a SET depth = z.depth2, queued = z.q1 OR z.joins, fetched = z.fetched2
        FROM z
        WHERE a.key = z.k
          AND (z.depth2 <> z.old_depth OR (z.q1 OR z.joins) <> z.old_queued OR z.fetched2 <> z.old_fetched)
    ), upd_queue AS (
        UPDATE @S@.queue q SET depth = CASE WHEN z.moved THEN nd ELSE d END,
                               source_kwd = CASE WHEN z.moved THEN e.source_kwd ELSE q.source_kwd END
        FROM z
        WHERE q.key = z.k AND z.q1 AND NOT z.is_own AND z.depth2 < z.old_depth
    ), ins_queue AS (
        INSERT INTO @S@.queue (key, url, source_kwd, depth)
        SELECT w.k, w.u, e.source_kwd, nd
        FROM (SELECT z.k, z.u, z.p FROM z WHERE z.joins
              UNION ALL
              SELECT x.k, x.u, x.p FROM x WHERE x.fresh AND NOT x.f) w
        ORDER BY w.p
        RETURNING 1
    )
    SELECT (SELECT count(*) FROM ins_queue),
           (SELECT count(*) FROM x WHERE x.fresh AND x.f) + (SELECT count(*) FROM z WHERE z.f AND NOT z.old_fetched),
           (SELECT count(*) FROM x WHERE x.fresh AND NOT x.f) + (SELECT count(*) FROM z WHERE z.moved AND (z.q1 OR z.joins))
    INTO n_new, n_fetched, queued;
    n_waiting := n_waiting + n_new;

    -- Findings: numbered in page order (the stored order), inserted in key order (two pages with
    -- the same new findings never wait for each other in a circle). Only when another page stored
    -- one of them since the look are the positions matched with what was inserted.
    IF cardinality(p_findings) > 0 THEN
        WITH f AS (
            SELECT DISTINCT ON (k) k, x, p
            FROM (SELECT @S@.text_key(t.x) AS k, t.x, t.p FROM unnest(p_findings) WITH ORDINALITY AS t(x, p)) y
            WHERE (SELECT true FROM @S@.findings s WHERE s.key = y.k) IS NULL
            ORDER BY k, p
        ), numbered AS MATERIALIZED (
            SELECT o.k, o.x, o.p, nextval('@S@.findings_id_seq') AS id FROM (SELECT * FROM f ORDER BY p) o
        ), ins AS (
            INSERT INTO @S@.findings (id, key, data, url, kwd, depth)
            SELECT nb.id, nb.k, nb.x, e.url, e.source_kwd, d FROM numbered nb ORDER BY nb.k
            ON CONFLICT (key) DO NOTHING
            RETURNING id
        )
        SELECT CASE WHEN (SELECT count(*) FROM ins) = (SELECT count(*) FROM numbered)
                    THEN (SELECT coalesce(array_agg(nb.p::integer ORDER BY nb.p), '{}') FROM numbered nb)
                    ELSE (SELECT coalesce(array_agg(nb.p::integer ORDER BY nb.p), '{}')
                          FROM numbered nb JOIN ins ON ins.id = nb.id) END,
               (SELECT count(*) FROM ins)
        INTO new_findings, n_findings;
    ELSE
        new_findings := '{}';
    END IF;

    UPDATE @S@.counts SET waiting = waiting + n_waiting, fetched = fetched + n_fetched,
                          findings = findings + n_findings
    WHERE slot = p_slot;
    IF NOT FOUND THEN
        -- A slot that the schema was not made with (another version's count of slots).
        INSERT INTO @S@.counts AS c (slot, waiting, fetched, findings) VALUES (p_slot, n_waiting, n_fetched, n_findings)
        ON CONFLICT (slot) DO UPDATE SET waiting = c.waiting + excluded.waiting, fetched = c.fetched + excluded.fetched,
                                         findings = c.findings + excluded.findings;
    END IF;
    INSERT INTO @S@.outcomes (token, new_findings, queued) VALUES (p_token, new_findings, queued);
END $$;
)SQL";

// Migrations from each older schema version to the next: kMigrations[v - 1] takes version v to
// v + 1, run in the transaction that holds the schema's advisory lock. Version 2: finish works on
// the page's rows as sets and takes its locks in one order (the tables did not change).
const std::vector<const char*> kMigrations = {kFinishSql};

bool valid_schema_name(const std::string& name)
{
    if (name.empty() || name.size() > 63 || (name[0] >= '0' && name[0] <= '9') || name.compare(0, 3, "pg_") == 0)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// U+FFFD REPLACEMENT CHARACTER, which stands for a NUL byte in every text the store sends: a
// PostgreSQL text cannot hold U+0000, and one finding or address must not stop a task (the HTML
// standard replaces NUL the same way).
constexpr const char* kReplacement = "\xEF\xBF\xBD";

std::string without_nul(std::string text)
{
    for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 3))
        text.replace(at, 1, kReplacement);
    return text;
}

std::optional<std::string> without_nul(const std::optional<std::string>& text)
{
    return text ? std::optional<std::string>(without_nul(*text)) : std::nullopt;
}

// An error of the server that is about the data of one page (a value it cannot hold or read: class
// 22, data exception; a limit of one value or statement: class 54) rather than about the store.
bool page_data_error(const std::string& sqlstate)
{
    return sqlstate.compare(0, 2, "22") == 0 || sqlstate.compare(0, 2, "54") == 0;
}

// A text[] value in PostgreSQL's array text form: every element double-quoted, with '"' and '\'
// escaped by a backslash, which is all that array_in reads specially inside quotes; NUL bytes
// become U+FFFD.
std::string text_array(const std::vector<std::string>& items)
{
    std::size_t size = 2;
    for (const std::string& s : items)
        size += s.size() + 3;
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += '"';
        for (const char c : items[i]) {
            if (c == '\0') {
                out += kReplacement;
                continue;
            }
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

template <typename Int> std::string int_array(const std::vector<Int>& items)
{
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(items[i]);
    }
    return out + '}';
}

// The elements of an integer[] in its text form, {1,2,3}.
std::vector<std::size_t> parse_int_array(const std::string& text)
{
    std::vector<std::size_t> out;
    std::size_t pos = text.find('{');
    if (pos == std::string::npos)
        return out;
    ++pos;
    while (pos < text.size() && text[pos] != '}') {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str() + pos, &end, 10);
        if (end == text.c_str() + pos)
            break;
        out.push_back(static_cast<std::size_t>(value));
        pos = static_cast<std::size_t>(end - text.c_str());
        if (pos < text.size() && text[pos] == ',')
            ++pos;
    }
    return out;
}

int64_t number(const std::optional<std::string>& text)
{
    return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

std::size_t count(const std::optional<std::string>& text)
{
    const int64_t n = number(text);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool truth(const std::optional<std::string>& text)
{
    return text && *text == "t";
}

PgParam optional_number(const std::optional<int64_t>& value)
{
    return value ? PgParam(*value) : PgParam(std::nullopt);
}

} // namespace

// ---------------------------------------------------------------------------------------------

struct PgTaskStore::Impl
{
    // One connection of the pool, with what the store keeps about it.
    struct Conn
    {
        PgConnection pg;
        int slot;                    // the row of the counts table it adds to
        uint64_t generation;         // the outage count when it was made
        std::optional<int64_t> memo; // the token of its last seed or finish outcome, dropped by its next one
    };

    enum class State
    {
        Missing, // no such schema
        Empty,   // a schema without anything in it (one that the database's owner made, say)
        Old,     // a task of an older schema version, migrated when first used
        Ready
    };

    struct Statements
    {
        std::string take, release, renew, release_all, counts, is_fetched, read_meta, set_settings, claim_settings,
            seed, finish, findings_page, prune_outcomes, forget_outcomes, worked_off;
    };

    Impl(std::string conninfo, Options options) : conninfo(std::move(conninfo)), options(std::move(options))
    {
        // Lease tokens must differ across every harvester of a task: seeded from the system's
        // random source, the process and the time.
        std::random_device device;
        const auto now = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        std::seed_seq seq{device(),
                          device(),
                          device(),
                          device(),
                          static_cast<unsigned>(::getpid()),
                          static_cast<unsigned>(now),
                          static_cast<unsigned>(now >> 32)};
        rng.seed(seq);
    }

    // ---- The schema's text.
    std::string sql(const std::string& tmpl) const { return replaced(tmpl, "@S@", quoted); }

    void prepare_statements()
    {
        // A lease that ran out is taken over only once the server has run for kRestartGrace since
        // it started: a holder cannot renew while the server is down, and must not lose its pages
        // to a restart (they would be fetched twice).
        s.take = sql(std::string("UPDATE @S@.queue q SET holder = $1, lease_until = now() + $2::bigint * interval '1 "
                                 "millisecond' WHERE q.id = (SELECT f.id FROM @S@.queue f WHERE f.lease_until IS NULL "
                                 "OR (f.lease_until < now() AND pg_postmaster_start_time() < now() - interval '") +
                     kRestartGrace +
                     "') ORDER BY f.id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                     "RETURNING q.id, q.url, q.source_kwd, q.depth, (SELECT sum(c.waiting) FROM @S@.counts c)");
        s.release = sql("UPDATE @S@.queue SET holder = NULL, lease_until = NULL WHERE id = $1 AND holder = $2");
        // Renewing and releasing many entries lock their rows first, in id order, as finish does:
        // two statements that lock some of the same queue rows never wait for each other in a
        // circle (docs/pgstore.md, "No waits in a circle").
        const char* held_rows = "(SELECT f.id FROM @S@.queue f JOIN unnest($1::bigint[], $2::bigint[]) AS h(id, token) "
                                "ON f.id = h.id AND f.holder = h.token ORDER BY f.id FOR UPDATE OF f) AS x ";
        s.renew = sql(std::string("UPDATE @S@.queue q SET lease_until = now() + $3::bigint * interval '1 millisecond' "
                                  "FROM ") +
                      held_rows + "WHERE q.id = x.id RETURNING q.holder");
        s.release_all = sql(std::string("UPDATE @S@.queue q SET holder = NULL, lease_until = NULL FROM ") + held_rows +
                            "WHERE q.id = x.id");
        s.counts = sql("SELECT sum(waiting), sum(fetched), sum(findings) FROM @S@.counts");
        s.worked_off = sql("SELECT coalesce(sum(waiting), 0) = 0 FROM @S@.counts");
        s.is_fetched = sql("SELECT fetched FROM @S@.addresses WHERE key = @S@.text_key($1)");
        s.read_meta = sql("SELECT settings, seeded FROM @S@.meta");
        s.set_settings = sql("UPDATE @S@.meta SET settings = $1");
        s.claim_settings = sql("UPDATE @S@.meta SET settings = $1 WHERE settings IS NULL");
        s.seed = sql("SELECT @S@.seed($1::text[], $2::text[], $3::bigint[], $4, $5, $6)");
        s.finish = sql("SELECT current, new_findings, queued "
                       "FROM @S@.finish($1, $2, $3, $4::text[], $5::text[], $6::text[], $7, $8)");
        s.findings_page = sql("SELECT id, data, url, kwd, depth FROM @S@.findings WHERE id > $1 ORDER BY id LIMIT $2");
        s.prune_outcomes =
            sql("DELETE FROM @S@.outcomes WHERE made < now() - $1::interval"); // $1: kOutcomeAge, a constant
        s.forget_outcomes = sql("DELETE FROM @S@.outcomes WHERE token = ANY ($1::bigint[])");
    }

    // ---- The pool.
    // A server whose machine vanished without closing its connections (power, network) shows
    // within about a minute as a lost connection, rather than after the system's TCP timeouts of
    // a quarter of an hour; the connection string may say otherwise.
    static std::vector<std::pair<std::string, std::string>> connection_defaults()
    {
        std::vector<std::pair<std::string, std::string>> out = {
            {"keepalives", "1"},       {"keepalives_idle", "30"},     {"keepalives_interval", "10"},
            {"keepalives_count", "3"}, {"tcp_user_timeout", "60000"},
        };
        if (!std::getenv("PGCONNECT_TIMEOUT"))
            out.emplace_back("connect_timeout", "10");
        return out;
    }

    std::unique_ptr<Conn> connect()
    {
        // The outage count before connecting: a connection made to a server that an outage is
        // cutting off at this moment belongs to that outage and must not report one of its own.
        const uint64_t made = generation.load();
        PgConnection pg(conninfo, connection_defaults());
        const int slot = next_slot.fetch_add(1) % kCountSlots;
        return std::make_unique<Conn>(Conn{std::move(pg), slot, made, std::nullopt});
    }

    std::unique_ptr<Conn> checkout()
    {
        std::unique_lock<std::mutex> lock(pool_mutex);
        for (;;) {
            while (!idle.empty()) {
                std::unique_ptr<Conn> c = std::move(idle.back());
                idle.pop_back();
                if (c->generation == generation.load() && c->pg.is_open())
                    return c;
                --open; // made before the latest outage: most likely cut off by it
            }
            if (open < std::max<std::size_t>(options.max_connections, 1)) {
                ++open;
                lock.unlock();
                try {
                    return connect();
                } catch (...) {
                    lock.lock();
                    --open;
                    pool_cv.notify_one();
                    throw;
                }
            }
            pool_cv.wait(lock);
        }
    }

    void checkin(std::unique_ptr<Conn> c)
    {
        {
            const std::lock_guard<std::mutex> lock(pool_mutex);
            if (c->pg.is_open() && !c->pg.in_transaction())
                idle.push_back(std::move(c));
            else
                --open;
        }
        pool_cv.notify_one();
    }

    // ---- Outages.
    static constexpr uint64_t kNoConnection = ~uint64_t(0);

    // A connection made in generation `made` broke, or (kNoConnection) a connection could not be
    // made. A connection of an older generation broke in an outage already reported.
    void outage_began(uint64_t made, const std::string& reason)
    {
        const std::lock_guard<std::mutex> lock(outage_mutex);
        if (in_outage.load() || (made != kNoConnection && made < generation.load()))
            return;
        in_outage.store(true);
        generation.fetch_add(1);
        outage_start = Clock::now();
        if (outage_sink)
            outage_sink(PgOutage{false, reason, std::chrono::milliseconds(0)});
    }

    // An operation succeeded on a connection made in generation `made`. One on a connection from
    // before the outage began does not show that the server is back.
    void outage_over(uint64_t made)
    {
        if (!in_outage.load())
            return;
        const std::lock_guard<std::mutex> lock(outage_mutex);
        if (!in_outage.load() || made < generation.load())
            return;
        in_outage.store(false);
        if (outage_sink)
            outage_sink(PgOutage{true, std::string(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - outage_start)});
    }

    // Sleeps before the next try; false when the store was told to stop retrying.
    bool pause(std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(stop_mutex);
        return !stop_cv.wait_for(lock, wait, [&] { return stopping; });
    }

    // Runs op(connection) until it succeeds: again at once after a lost serialization conflict or
    // deadlock, after a pause and on a new connection after a lost connection (an outage, reported
    // once), for at most the outage limit. op must be safe to run again from its start: every
    // operation is one transaction, and the ones whose effect cannot be repeated (seed, finish)
    // find the outcome of a commit they did not hear about by their token.
    template <typename Op> auto run(const char* doing, Op&& op)
    {
        using Result = std::invoke_result_t<Op&, Conn&>;
        std::chrono::milliseconds backoff(50);
        std::optional<Clock::time_point> failing_since;
        int conflicts = 0;
        for (;;) {
            std::unique_ptr<Conn> c;
            try {
                c = checkout();
                const uint64_t made = c->generation;
                if constexpr (std::is_void_v<Result>) {
                    op(*c);
                    checkin(std::move(c));
                    outage_over(made);
                    return;
                } else {
                    Result result = op(*c);
                    checkin(std::move(c));
                    outage_over(made);
                    return result;
                }
            } catch (const PgError& e) {
                const uint64_t made = c ? c->generation : kNoConnection;
                if (c)
                    checkin(std::move(c)); // kept only when still open and out of any transaction
                if (e.kind() == PgError::Kind::RetryTransaction && ++conflicts < kConflictRetries)
                    continue;
                if (e.kind() != PgError::Kind::ConnectionLost && e.kind() != PgError::Kind::ConnectFailed)
                    throw sornex::Error(failure(doing, e.what()));
                outage_began(made, e.what());
                const Clock::time_point now = Clock::now();
                if (!failing_since)
                    failing_since = now;
                if (now - *failing_since >= options.outage_limit) {
                    const auto ms = options.outage_limit.count();
                    const std::string limit =
                        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
                    throw sornex::Error(failure(doing, sornex::format("no answer for {}: {}", limit, e.what())));
                }
                // A connection of an older generation broke in an outage that is over by now: a new
                // one may well work at once.
                if (made != kNoConnection && !in_outage.load())
                    continue;
                if (!pause(jittered(backoff)))
                    throw sornex::Error(failure(doing, std::string("stopped while the server was away: ") + e.what()));
                backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
            } catch (...) {
                if (c)
                    checkin(std::move(c));
                throw;
            }
        }
    }

    std::chrono::milliseconds jittered(std::chrono::milliseconds base)
    {
        // Harvesters that lost the server together should not all knock again at once.
        const std::lock_guard<std::mutex> lock(rng_mutex);
        return base / 2 + std::chrono::milliseconds(rng() % static_cast<uint64_t>(base.count() + 1));
    }

    int64_t new_token()
    {
        const std::lock_guard<std::mutex> lock(rng_mutex);
        int64_t token = 0;
        while (token == 0)
            token = static_cast<int64_t>(rng() >> 1);
        return token;
    }

    std::string failure(const char* doing, const std::string& why) const
    {
        return sornex::format("the task store {} could not {}: {}", where, doing, why);
    }

    // ---- The schema.
    // What the schema holds; Refused when it is not (only) a web task of a version this store reads.
    State inspect(PgConnection& pg) const
    {
        const PgResult r = pg.exec(
            "SELECT n.oid IS NOT NULL,"
            " (SELECT count(*) FROM pg_catalog.pg_class c WHERE c.relnamespace = n.oid)"
            " + (SELECT count(*) FROM pg_catalog.pg_proc p WHERE p.pronamespace = n.oid)"
            " + (SELECT count(*) FROM pg_catalog.pg_type t WHERE t.typnamespace = n.oid AND t.typrelid = 0"
            "    AND t.typcategory <> 'A'),"
            " EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.relnamespace = n.oid AND c.relname = 'meta'"
            "    AND c.relkind = 'r'),"
            " (SELECT string_agg(x.relname, ', ') FROM (SELECT c.relname FROM pg_catalog.pg_class c"
            "    WHERE c.relnamespace = n.oid AND c.relkind IN ('r', 'v', 'm', 'p', 'f') ORDER BY c.relname LIMIT 5) x)"
            " FROM (SELECT $1::name AS name) s LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = s.name",
            {options.schema});
        const PgRow& row = r.rows.at(0);
        if (!truth(row[0]))
            return State::Missing;
        if (number(row[1]) == 0)
            return State::Empty;
        const std::string tables = row[3].value_or("");
        const auto other = [&](const std::string& what) {
            return Refused(sornex::format("the PostgreSQL schema {} at {} is not a web task store: it holds {}",
                                          options.schema, described, what));
        };
        if (!truth(row[2])) {
            throw other(tables.empty() ? std::string("objects of another kind")
                                       : "tables of another kind (" + tables + ")");
        }
        PgResult meta;
        try {
            meta = pg.exec(sql("SELECT kind, version FROM @S@.meta"));
        } catch (const PgError& e) {
            if (e.kind() != PgError::Kind::Other)
                throw;
            throw other("a table meta of another kind");
        }
        if (meta.rows.size() != 1 || meta.rows[0].size() != 2 || meta.rows[0][0].value_or("") != kKind)
            throw other(meta.rows.size() == 1 ? "a task of the kind '" + meta.rows[0][0].value_or("") + "'"
                                              : std::string("a table meta of another kind"));
        const int64_t version = number(meta.rows[0][1]);
        if (version > kSchemaVersion || version < 1) {
            throw Refused(sornex::format("the web task in the PostgreSQL schema {} at {} has the schema version {}, "
                                         "which this harvester does not read (it reads version {})",
                                         options.schema, described, std::to_string(version),
                                         std::to_string(kSchemaVersion)));
        }
        return version < kSchemaVersion ? State::Old : State::Ready;
    }

    // The tables, made (or migrated) under the schema's advisory lock, so that harvesters that
    // start together make them once.
    void create(Conn& c)
    {
        PgTransaction t(c.pg);
        c.pg.exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", {kLockClass, options.schema});
        const State found = inspect(c.pg);
        if (found == State::Ready || found == State::Old) {
            if (found == State::Old)
                migrate(c.pg);
            t.commit();
            return;
        }
        // Only when missing: CREATE SCHEMA IF NOT EXISTS wants the right to create schemas even
        // when the schema exists, and a role that got its schema from the owner lacks it.
        try {
            if (found == State::Missing)
                c.pg.exec(sql("CREATE SCHEMA @S@"));
        } catch (const PgError& e) {
            if (e.kind() != PgError::Kind::Other)
                throw;
            throw sornex::Error(sornex::format(
                "cannot create the PostgreSQL schema {} at {} ({}); the database's owner can make it with "
                "CREATE SCHEMA {} AUTHORIZATION <the harvesters' role>",
                options.schema, described, e.what(), options.schema));
        }
        c.pg.exec_script(sql(kSchemaSql));
        c.pg.exec_script(sql(kFinishSql));
        c.pg.exec(sql("INSERT INTO @S@.counts (slot) SELECT generate_series(0, $1::integer - 1)"), {kCountSlots});
        c.pg.exec(sql("INSERT INTO @S@.meta (kind, version) VALUES ($1, $2)"), {kKind, kSchemaVersion});
        t.commit();
    }

    void migrate(PgConnection& pg)
    {
        int64_t version = number(pg.exec(sql("SELECT version FROM @S@.meta FOR UPDATE")).scalar());
        for (; version < kSchemaVersion; ++version) {
            pg.exec_script(sql(kMigrations.at(static_cast<std::size_t>(version - 1))));
            pg.exec(sql("UPDATE @S@.meta SET version = $1"), {version + 1});
        }
    }

    // For reads: whether the task's tables exist by now (another harvester may have made them). A
    // task of an older version is migrated first: a harvester that joins it without lines of its
    // own must see it.
    bool ready(Conn& c)
    {
        if (state.load() == State::Ready)
            return true;
        const State found = inspect(c.pg);
        if (found == State::Old)
            create(c);
        else if (found != State::Ready)
            return false;
        state.store(State::Ready);
        return true;
    }

    // For writes: the task's tables, made when missing.
    void make_ready()
    {
        if (state.load() == State::Ready)
            return;
        run("create its tables", [&](Conn& c) { create(c); });
        state.store(State::Ready);
    }

    const std::string conninfo;
    const Options options;
    std::string quoted;    // the schema's name as an SQL identifier
    std::string described; // the connection string without passwords
    std::string where;     // described, and the schema
    Statements s;
    std::atomic<State> state{State::Missing}; // Ready once this store has seen the task's tables

    std::mutex pool_mutex;
    std::condition_variable pool_cv;
    std::vector<std::unique_ptr<Conn>> idle;
    std::size_t open = 0;
    std::atomic<int> next_slot{0};

    std::mutex outage_mutex;
    std::atomic<bool> in_outage{false};
    std::atomic<uint64_t> generation{0};
    Clock::time_point outage_start;
    std::function<void(const PgOutage&)> outage_sink;

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    std::mutex rng_mutex;
    std::mt19937_64 rng;

    // The entries taken through this store and not yet finished or released: token to queue id.
    std::mutex held_mutex;
    std::unordered_map<int64_t, int64_t> held;

    // The held entries as the array texts of their queue ids and tokens (forgotten with forget).
    struct HeldLists
    {
        std::vector<int64_t> tokens;
        std::string id_list, token_list;
    };
    HeldLists held_lists(bool forget)
    {
        std::vector<int64_t> ids;
        HeldLists lists;
        const std::lock_guard<std::mutex> lock(held_mutex);
        for (const auto& [token, id] : held) {
            lists.tokens.push_back(token);
            ids.push_back(id);
        }
        if (forget)
            held.clear();
        lists.id_list = int_array(ids);
        lists.token_list = int_array(lists.tokens);
        return lists;
    }
};

// ---------------------------------------------------------------------------------------------

PgTaskStore::PgTaskStore(const std::string& conninfo) : PgTaskStore(conninfo, Options()) {}

PgTaskStore::PgTaskStore(const std::string& conninfo, Options options)
    : d_(std::make_unique<Impl>(conninfo, std::move(options)))
{
    Impl& d = *d_;
    d.described = sornex::storage::redacted(conninfo);
    if (!valid_schema_name(d.options.schema)) {
        throw Refused(sornex::format("'{}' cannot name the schema of a web task: use lower-case ASCII letters, "
                                     "digits and '_' (at most 63, not starting with a digit or pg_)",
                                     d.options.schema));
    }
    d.quoted = '"' + d.options.schema + '"';
    d.where = sornex::format("{} (schema {})", d.described, d.options.schema);
    d.prepare_statements();

    // The first connection is made here, without retries: a wrong address or password shows at once.
    std::unique_ptr<Impl::Conn> c;
    try {
        c = d.connect();
    } catch (const PgError& e) {
        throw sornex::Error(e.what());
    }
    d.open = 1; // the pool's first
    try {
        if (c->pg.server_version() < kMinServerVersion) {
            throw Refused(sornex::format("the PostgreSQL server at {} is version {}; a web task needs 12 or newer",
                                         d.described, std::to_string(c->pg.server_version())));
        }
        const std::string encoding = c->pg.exec("SHOW server_encoding").scalar().value_or("");
        if (encoding != "UTF8") {
            throw Refused(sornex::format("the PostgreSQL database at {} has the encoding {}; a web task needs UTF8",
                                         d.described, encoding));
        }
        if (d.ready(*c))
            c->pg.exec(d.s.prune_outcomes, {kOutcomeAge});
    } catch (const PgError& e) {
        throw sornex::Error(d.failure("open the task", e.what()));
    }
    d.checkin(std::move(c));
}

PgTaskStore::~PgTaskStore()
{
    // The outcomes of the idle connections' last seeds and finishes: nobody asks for them again.
    Impl& d = *d_;
    std::vector<int64_t> memos;
    for (const auto& c : d.idle) {
        if (c->memo)
            memos.push_back(*c->memo);
    }
    if (memos.empty() || d.idle.empty() || d.state.load() != Impl::State::Ready)
        return;
    try {
        d.idle.front()->pg.exec(d.s.forget_outcomes, {int_array(memos)});
    } catch (const std::exception&) {
        // Dropped by age at a later open.
    }
}

const std::string& PgTaskStore::schema() const
{
    return d_->options.schema;
}

std::string PgTaskStore::description() const
{
    return d_->where;
}

void PgTaskStore::set_outage_sink(std::function<void(const PgOutage&)> sink)
{
    const std::lock_guard<std::mutex> lock(d_->outage_mutex);
    d_->outage_sink = std::move(sink);
}

std::chrono::milliseconds PgTaskStore::lease() const
{
    return d_->options.lease;
}

void PgTaskStore::import_task_file(const std::string& path)
{
    try {
        if (WebFileStore::holds_web_task(path))
            import_web_file(path, *this);
        else
            import_window_store(path, *this);
    } catch (const Refused& e) {
        throw ImportRefused(e.what());
    }
}

void PgTaskStore::stop_retrying()
{
    {
        const std::lock_guard<std::mutex> lock(d_->stop_mutex);
        d_->stopping = true;
    }
    d_->stop_cv.notify_all();
}

std::optional<std::string> PgTaskStore::settings() const
{
    Impl& d = *d_;
    return d.run("read the settings", [&](Impl::Conn& c) -> std::optional<std::string> {
        if (!d.ready(c))
            return std::nullopt;
        const PgResult r = c.pg.exec(d.s.read_meta);
        return r.empty() ? std::nullopt : r.rows[0][0];
    });
}

void PgTaskStore::set_settings(const std::string& json)
{
    Impl& d = *d_;
    d.make_ready();
    const std::string text = without_nul(json);
    d.run("store the settings", [&](Impl::Conn& c) { c.pg.exec(d.s.set_settings, {text}); });
}

bool PgTaskStore::claim_settings(const std::string& json)
{
    Impl& d = *d_;
    d.make_ready();
    const std::string text = without_nul(json);
    return d.run("claim the settings", [&](Impl::Conn& c) {
        // Two statements, each with a snapshot of its own: the read sees what a harvester that won
        // the race stored, even when it committed while the update waited for it.
        c.pg.exec(d.s.claim_settings, {text});
        const PgResult r = c.pg.exec(d.s.read_meta);
        return !r.empty() && r.rows[0][0] && *r.rows[0][0] == text;
    });
}

std::size_t PgTaskStore::seed(const std::vector<WebEntry>& entries)
{
    Impl& d = *d_;
    d.make_ready();
    std::size_t joined = 0;
    std::size_t from = 0;
    // Ten thousand entries a transaction; an empty list too marks the task as seeded.
    do {
        std::vector<std::string> urls, kwds;
        std::vector<int64_t> depths;
        const std::size_t to = std::min(entries.size(), from + kBatch * 10);
        for (std::size_t i = from; i < to; ++i) {
            urls.push_back(entries[i].url);
            kwds.push_back(entries[i].source_kwd);
            depths.push_back(entries[i].depth);
        }
        const std::string u = text_array(urls), k = text_array(kwds), dp = int_array(depths);
        const int64_t token = d.new_token();
        joined += d.run("queue the seeds", [&](Impl::Conn& c) {
            const PgResult r = c.pg.exec(d.s.seed, {u, k, dp, c.slot, token, optional_number(c.memo)});
            c.memo = token;
            return count(r.scalar());
        });
        from = to;
    } while (from < entries.size());
    return joined;
}

std::size_t PgTaskStore::waiting() const
{
    Impl& d = *d_;
    return d.run("count the queue", [&](Impl::Conn& c) -> std::size_t {
        return d.ready(c) ? count(c.pg.exec(d.s.counts).rows.at(0)[0]) : 0;
    });
}

std::size_t PgTaskStore::fetched_count() const
{
    Impl& d = *d_;
    return d.run("count the fetched addresses", [&](Impl::Conn& c) -> std::size_t {
        return d.ready(c) ? count(c.pg.exec(d.s.counts).rows.at(0)[1]) : 0;
    });
}

std::size_t PgTaskStore::findings_count() const
{
    Impl& d = *d_;
    return d.run("count the findings", [&](Impl::Conn& c) -> std::size_t {
        return d.ready(c) ? count(c.pg.exec(d.s.counts).rows.at(0)[2]) : 0;
    });
}

std::optional<WebTaken> PgTaskStore::take()
{
    Impl& d = *d_;
    const int64_t lease = d.options.lease.count();
    std::optional<WebTaken> taken = d.run("take an entry", [&](Impl::Conn& c) -> std::optional<WebTaken> {
        if (!d.ready(c))
            return std::nullopt;
        // A new token for every try: a take whose commit went unheard holds its entry until the
        // lease runs out, and a second entry must not share its token.
        const int64_t token = d.new_token();
        const PgResult r = c.pg.exec(d.s.take, {token, lease});
        if (r.empty())
            return std::nullopt;
        const PgRow& row = r.rows[0];
        WebTaken t;
        t.id = number(row[0]);
        t.entry.url = row[1].value_or("");
        t.entry.source_kwd = row[2].value_or("");
        t.entry.depth = number(row[3]);
        t.token = token;
        t.waiting = count(row[4]);
        return t;
    });
    if (taken) {
        const std::lock_guard<std::mutex> lock(d.held_mutex);
        d.held[taken->token] = taken->id;
    }
    return taken;
}

bool PgTaskStore::is_fetched(const std::string& url) const
{
    Impl& d = *d_;
    const std::string key_text = without_nul(url);
    return d.run("look up an address",
                 [&](Impl::Conn& c) { return d.ready(c) && truth(c.pg.exec(d.s.is_fetched, {key_text}).scalar()); });
}

WebFinished PgTaskStore::finish(const WebTaken& taken, const WebPage& page, int64_t depth_limit)
{
    Impl& d = *d_;
    // What the server refused of the page, when it refused something: a value it cannot hold is
    // about this page alone, and must not stop the task nor come back to every harvester that takes
    // the entry. The page is then finished as a failed one: first with the addresses fetched for
    // it, and if one of those is refused too, with the entry's own address alone (which the task
    // holds already).
    std::string refused;
    const std::vector<std::string> own{taken.entry.url};
    const std::vector<std::string> none;
    std::vector<std::size_t> positions;
    WebFinished done;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool whole = attempt == 0;
        const std::string fetched = text_array(attempt < 2 ? page.fetched : own),
                          findings = text_array(whole ? page.findings : none),
                          links = text_array(whole ? page.links : none);
        std::string data_error;
        done = d.run("store a page", [&](Impl::Conn& c) {
            WebFinished result;
            if (!d.ready(c)) {
                result.current = false;
                return result;
            }
            PgResult r;
            try {
                r = c.pg.exec(d.s.finish, {taken.id, taken.token, depth_limit, fetched, findings, links, c.slot,
                                           optional_number(c.memo)});
            } catch (const PgError& e) {
                if (e.kind() == PgError::Kind::Other && page_data_error(e.sqlstate())) {
                    data_error = e.what();
                    result.current = false;
                    return result;
                }
                if (e.sqlstate() != kLeaseLost)
                    throw;
                result.current = false;
                return result;
            }
            const PgRow& row = r.rows.at(0);
            result.current = truth(row[0]);
            if (result.current)
                c.memo = taken.token;
            positions = parse_int_array(row[1].value_or(""));
            result.queued = count(row[2]);
            return result;
        });
        if (data_error.empty())
            break;
        if (refused.empty())
            refused = data_error;
        if (attempt == 2)
            throw sornex::Error(d.failure("store a page", data_error));
    }
    if (done.current) {
        for (const std::size_t p : positions) {
            if (p >= 1 && p <= page.findings.size())
                done.new_findings.push_back(without_nul(page.findings[p - 1]));
        }
        done.refused = refused;
    }
    const std::lock_guard<std::mutex> lock(d.held_mutex);
    d.held.erase(taken.token);
    return done;
}

void PgTaskStore::release(const WebTaken& taken)
{
    Impl& d = *d_;
    d.run("put an entry down", [&](Impl::Conn& c) {
        if (d.ready(c))
            c.pg.exec(d.s.release, {taken.id, taken.token});
    });
    const std::lock_guard<std::mutex> lock(d.held_mutex);
    d.held.erase(taken.token);
}

std::size_t PgTaskStore::renew_leases()
{
    Impl& d = *d_;
    const Impl::HeldLists lists = d.held_lists(false);
    const std::vector<int64_t>& tokens = lists.tokens;
    if (tokens.empty())
        return 0;
    const std::string& id_list = lists.id_list;
    const std::string& token_list = lists.token_list;
    const int64_t lease = d.options.lease.count();
    const std::vector<int64_t> kept = d.run("renew the leases", [&](Impl::Conn& c) {
        std::vector<int64_t> out;
        for (const PgRow& row : c.pg.exec(d.s.renew, {id_list, token_list, lease}).rows)
            out.push_back(number(row[0]));
        return out;
    });
    // The ones not renewed went to another holder: their finishes will change nothing.
    const std::lock_guard<std::mutex> lock(d.held_mutex);
    for (const int64_t token : tokens) {
        if (std::find(kept.begin(), kept.end(), token) == kept.end())
            d.held.erase(token);
    }
    std::size_t still = 0;
    for (const int64_t token : kept)
        still += d.held.count(token);
    return still;
}

std::size_t PgTaskStore::release_all()
{
    Impl& d = *d_;
    const Impl::HeldLists lists = d.held_lists(true);
    if (lists.tokens.empty())
        return 0;
    return d.run("put the entries down", [&](Impl::Conn& c) {
        return static_cast<std::size_t>(c.pg.exec(d.s.release_all, {lists.id_list, lists.token_list}).affected);
    });
}

bool PgTaskStore::wait_for_task(std::chrono::milliseconds timeout) const
{
    Impl& d = *d_;
    const Clock::time_point end = Clock::now() + timeout;
    std::chrono::milliseconds poll(50);
    for (;;) {
        const bool exists = d.run("look for the task", [&](Impl::Conn& c) {
            if (!d.ready(c))
                return false;
            const PgResult r = c.pg.exec(d.s.read_meta);
            return !r.empty() && r.rows[0][0].has_value() && truth(r.rows[0][1]);
        });
        const Clock::time_point now = Clock::now();
        if (exists || now >= end)
            return exists;
        // A poll rather than LISTEN: it needs no connection of its own, and an outage or a server
        // restart in between changes nothing for it. A second's delay costs a joiner nothing.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (!d.pause(std::min(poll, left)))
            return false;
        poll = std::min(poll * 2, std::chrono::milliseconds(1000));
    }
}

bool PgTaskStore::worked_off() const
{
    Impl& d = *d_;
    return d.run("look at the queue",
                 [&](Impl::Conn& c) { return !d.ready(c) || truth(c.pg.exec(d.s.worked_off).scalar()); });
}

void PgTaskStore::for_each_finding(const std::function<void(const WebFinding&)>& f) const
{
    Impl& d = *d_;
    int64_t after = 0;
    for (;;) {
        // Keyset pages: a page read again after a lost connection starts where the last one ended,
        // so no finding is handed over twice.
        const PgResult page = d.run("read the findings", [&](Impl::Conn& c) {
            return d.ready(c) ? c.pg.exec(d.s.findings_page, {after, kBatch}) : PgResult();
        });
        WebFinding finding;
        for (const PgRow& row : page.rows) {
            after = number(row[0]);
            finding.data = row[1].value_or("");
            finding.url = row[2].value_or("");
            finding.kwd = row[3].value_or("");
            finding.depth = number(row[4]);
            f(finding);
        }
        if (page.rows.size() < kBatch)
            return;
    }
}

void PgTaskStore::clear_findings()
{
    Impl& d = *d_;
    d.run("clear the findings", [&](Impl::Conn& c) {
        if (!d.ready(c))
            return;
        PgTransaction t(c.pg);
        c.pg.exec(d.sql("TRUNCATE @S@.findings RESTART IDENTITY"));
        c.pg.exec(d.sql("UPDATE @S@.counts SET findings = 0"));
        t.commit();
    });
}

void PgTaskStore::clear_queue()
{
    Impl& d = *d_;
    d.run("clear the queue", [&](Impl::Conn& c) {
        if (!d.ready(c))
            return;
        PgTransaction t(c.pg);
        c.pg.exec(d.sql("TRUNCATE @S@.queue, @S@.addresses, @S@.outcomes RESTART IDENTITY"));
        c.pg.exec(d.sql("UPDATE @S@.counts SET waiting = 0, fetched = 0"));
        c.pg.exec(d.sql("UPDATE @S@.meta SET settings = NULL, seeded = false"));
        t.commit();
        // The outcomes went with the table.
        c.memo.reset();
    });
    const std::lock_guard<std::mutex> lock(d.held_mutex);
    d.held.clear();
}

void PgTaskStore::import_task(const WebTaskCopy& copy)
{
    Impl& d = *d_;
    d.make_ready();
    const std::string queue_sql = d.sql(
        "WITH s AS (SELECT DISTINCT ON (k) k, u, kw, dp, p FROM (SELECT @S@.text_key(t.u) AS k, t.u, t.kw, t.dp, t.p "
        "FROM unnest($1::text[], $2::text[], $3::bigint[]) WITH ORDINALITY AS t(u, kw, dp, p)) x ORDER BY k, p), "
        "ins AS (INSERT INTO @S@.addresses (key, url, depth, queued, fetched) SELECT k, u, dp, true, false FROM s "
        "ORDER BY k ON CONFLICT (key) DO NOTHING RETURNING key) "
        "INSERT INTO @S@.queue (key, url, source_kwd, depth) SELECT s.k, s.u, s.kw, s.dp FROM s JOIN ins "
        "ON ins.key = s.k ORDER BY s.p");
    const std::string fetched_sql =
        d.sql("INSERT INTO @S@.addresses AS a (key, url, depth, queued, fetched) "
              "SELECT DISTINCT ON (k) k, u, dp, false, true FROM (SELECT @S@.text_key(t.u) AS k, t.u, t.dp, t.p "
              "FROM unnest($1::text[], $2::bigint[]) WITH ORDINALITY AS t(u, dp, p)) x ORDER BY k, p "
              "ON CONFLICT (key) DO UPDATE SET fetched = true, depth = least(a.depth, excluded.depth)");
    const std::string findings_sql =
        d.sql("INSERT INTO @S@.findings (key, data, url, kwd, depth) "
              "SELECT @S@.text_key(t.x), t.x, t.u, t.kw, t.dp "
              "FROM unnest($1::text[], $2::text[], $3::text[], $4::bigint[]) WITH ORDINALITY AS t(x, u, kw, dp, p) "
              "ORDER BY t.p ON CONFLICT (key) DO NOTHING");
    d.run("import a task", [&](Impl::Conn& c) {
        PgTransaction t(c.pg);
        c.pg.exec("SELECT pg_advisory_xact_lock($1, hashtext($2))", {kLockClass, d.options.schema});
        const PgResult state =
            c.pg.exec(d.sql("SELECT m.settings IS NULL AND NOT m.seeded AND NOT EXISTS (SELECT 1 FROM @S@.queue) "
                            "AND NOT EXISTS (SELECT 1 FROM @S@.addresses) AND NOT EXISTS (SELECT 1 FROM @S@.findings) "
                            "FROM @S@.meta m"));
        if (!truth(state.scalar())) {
            throw Refused(sornex::format("the PostgreSQL schema {} at {} holds a web task already; import into an "
                                         "empty schema",
                                         d.options.schema, d.described));
        }
        std::vector<std::string> a, b, k;
        std::vector<int64_t> depths;
        const auto flush = [&](const std::string& statement, int columns) {
            if (depths.empty())
                return;
            if (columns == 2)
                c.pg.exec(statement, {text_array(a), int_array(depths)});
            else if (columns == 3)
                c.pg.exec(statement, {text_array(a), text_array(k), int_array(depths)});
            else
                c.pg.exec(statement, {text_array(a), text_array(b), text_array(k), int_array(depths)});
            a.clear();
            b.clear();
            k.clear();
            depths.clear();
        };
        if (copy.for_each_queued) {
            copy.for_each_queued([&](const WebEntry& e) {
                a.push_back(e.url);
                k.push_back(e.source_kwd);
                depths.push_back(e.depth);
                if (depths.size() == kBatch)
                    flush(queue_sql, 3);
            });
            flush(queue_sql, 3);
        }
        if (copy.for_each_fetched) {
            copy.for_each_fetched([&](const std::string& url, int64_t depth) {
                a.push_back(url);
                depths.push_back(depth);
                if (depths.size() == kBatch)
                    flush(fetched_sql, 2);
            });
            flush(fetched_sql, 2);
        }
        if (copy.for_each_finding) {
            copy.for_each_finding([&](const WebFinding& f) {
                a.push_back(f.data);
                b.push_back(f.url);
                k.push_back(f.kwd);
                depths.push_back(f.depth);
                if (depths.size() == kBatch)
                    flush(findings_sql, 4);
            });
            flush(findings_sql, 4);
        }
        c.pg.exec(d.sql("UPDATE @S@.meta SET settings = $1, seeded = true"), {without_nul(copy.settings)});
        c.pg.exec(d.sql("UPDATE @S@.counts SET waiting = 0, fetched = 0, findings = 0"));
        c.pg.exec(d.sql("UPDATE @S@.counts SET waiting = (SELECT count(*) FROM @S@.queue), "
                        "fetched = (SELECT count(*) FROM @S@.addresses WHERE fetched), "
                        "findings = (SELECT count(*) FROM @S@.findings) WHERE slot = 0"));
        t.commit();
    });
}

// ---------------------------------------------------------------------------------------------

void import_web_file(const std::string& path, PgTaskStore& to)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw sornex::Error(sornex::format("the web task store {} does not exist", path));
    WebFileStore from(path);
    WebTaskCopy copy;
    copy.settings = from.settings();
    // The file store hands out its queue oldest first through take(); every entry is put down
    // again, so that a second walk (after a lost connection) sees the same queue.
    copy.for_each_queued = [&from](const std::function<void(const WebEntry&)>& f) {
        std::vector<WebTaken> taken;
        while (std::optional<WebTaken> t = from.take()) {
            taken.push_back(*t);
            f(t->entry);
        }
        for (const WebTaken& t : taken)
            from.release(t);
    };
    copy.for_each_finding = [&from](const std::function<void(const WebFinding&)>& f) { from.for_each_finding(f); };
    copy.for_each_fetched = [&from](const std::function<void(const std::string&, int64_t)>& f) {
        from.for_each_fetched(f);
    };
    to.import_task(copy);
}

void import_window_store(const std::string& path, PgTaskStore& to)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw sornex::Error(sornex::format("the data store {} does not exist", path));
    const WindowStore from(path);
    WebTaskCopy copy;
    // The window's queue as it stands (in the window's store an entry is taken off when its page
    // is started, so nothing of it is held), each address in its normal form.
    std::vector<WebEntry> queued;
    {
        const rapidjson::Document queue =
            sornex::storage::get_value(path, "waitlist", rapidjson::Value(rapidjson::kArrayType));
        if (queue.IsArray()) {
            for (const rapidjson::Value& e : queue.GetArray()) {
                if (!e.IsObject() || !e.HasMember("url") || !e["url"].IsString())
                    continue;
                const std::string url(e["url"].GetString(), e["url"].GetStringLength());
                const std::string kwd =
                    e.HasMember("source_kwd") && e["source_kwd"].IsString()
                        ? std::string(e["source_kwd"].GetString(), e["source_kwd"].GetStringLength())
                        : std::string();
                const int64_t depth = e.HasMember("depth") && e["depth"].IsInt64() ? e["depth"].GetInt64() : 1;
                queued.push_back(WebEntry{sornex::net::normalise(url).value_or(url), kwd, depth});
            }
        }
    }
    copy.for_each_queued = [&queued](const std::function<void(const WebEntry&)>& f) {
        for (const WebEntry& e : queued)
            f(e);
    };
    copy.for_each_finding = [&from](const std::function<void(const WebFinding&)>& f) {
        from.for_each_finding([&](const StoredFinding& s) {
            f(WebFinding{std::string(s.data), std::string(s.url), std::string(s.kwd), s.depth});
        });
    };
    to.import_task(copy);
}

} // namespace crawl
