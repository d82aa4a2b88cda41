#include "crawl/politeness.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "crawl/tasksettings.h"
#include "utils/net/proxyentry.h"
#include "utils/net/webfetch.h"
#include "utils/net/weburl.h"
#include "utils/text/hexdigit.h"

namespace crawl {

using sornex::text::hex_digit;

namespace {

using Clock = std::chrono::steady_clock;

// A stop flag cannot wake a waiting thread, so a wait looks at it this often.
constexpr auto stop_poll = std::chrono::milliseconds(50);

bool is_ws(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// RFC 9309's identifier: letters, '-' and '_'. A user-agent value or a User-Agent header is compared
// by its leading identifier, so "ExampleBot/1.0 (+https://...)" is "ExampleBot".
std::string_view product_token(std::string_view s)
{
    s = trim(s);
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'a' && s[n] <= 'z') || (s[n] >= 'A' && s[n] <= 'Z') || s[n] == '-' || s[n] == '_'))
        ++n;
    return s.substr(0, n);
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Octets compared in their encoded form whichever way a rule or an address writes them: those
// that may not stand in an address, and those that the normal form (net::normalise, the URL
// Standard's) encodes in one part of an address and keeps in another ("'" in a query, "`", "{",
// "}", "|", "^" in a path).
bool needs_encoding(unsigned char c)
{
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
           c == '^' || c == '\\' || c == '\'';
}

void append_escape(std::string& out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
}

// The form in which a rule's path and an address's path are compared (RFC 9309 2.2.2): octets
// outside printable ASCII percent-encoded, escapes in upper case, escapes of unreserved characters
// decoded ("%62%61%7A" is "baz"), escapes of reserved ones kept ("%2F" is not "/": it does not
// separate segments). In a rule, '*' is the wildcard and a final '$' the anchor (the caller took
// it off); elsewhere both are literal and compared as "%2A" and "%24", so that a rule matches them
// verbatim by naming them encoded, as 2.2.3 asks.
std::string compared_form(std::string_view s, bool rule)
{
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            const auto v = static_cast<unsigned char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            if (is_unreserved(v))
                out += char(v);
            else
                append_escape(out, v);
            i += 2;
        } else if (c == '%' || needs_encoding(c) || c == '$' || (c == '*' && !rule)) {
            append_escape(out, c);
        } else {
            out += char(c);
        }
    }
    return out;
}

// The first place at or after `from` where `needle` (not empty) stands in `text`, by the
// Knuth-Morris-Pratt search: time linear in both lengths whatever they hold. npos when nowhere.
std::size_t find_linear(std::string_view text, std::string_view needle, std::size_t from,
                        std::vector<std::size_t>& border)
{
    const std::size_t m = needle.size();
    border.assign(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && needle[i] != needle[k])
            k = border[k - 1];
        if (needle[i] == needle[k])
            ++k;
        border[i] = k;
    }
    for (std::size_t i = from, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k])
            k = border[k - 1];
        if (text[i] == needle[k])
            ++k;
        if (k == m)
            return i + 1 - m;
    }
    return std::string_view::npos;
}

enum class RobotsFetch
{
    Rules,       // a 2xx answer: its rules
    AllowAll,    // a 4xx answer, too many redirects, or a request that could never reach the server
    Unreachable, // a 5xx answer, a timeout, a broken connection
    Stopped,
};

// The robots.txt of an origin, fetched as RFC 9309 (2.3.1) says: redirects followed up to five
// hops; 2xx: its rules, whatever its type; 4xx: no rules ("unavailable": everything allowed);
// 5xx, a timeout or a connection that fails: "unreachable", nothing of the origin may be fetched.
// Where no request could reach the server at all (the host name is unknown, its certificate is
// not trusted, the proxy entry cannot be used) the pages' own requests fail the same way before
// anything reaches a server, so the file counts as unavailable.
RobotsFetch fetch_robots(const std::string& url, const std::string& user_agent, int timeout, double max_time,
                         const std::vector<std::string>& proxies, const std::function<bool()>& stop, RobotsRules& rules,
                         std::string& reason)
{
    sornex::net::ProxyEntry proxy;
    if (!proxies.empty()) {
        thread_local std::mt19937_64 generator{std::random_device{}()};
        proxy = sornex::net::read_proxy_entry(
            proxies[std::uniform_int_distribution<std::size_t>(0, proxies.size() - 1)(generator)]);
        if (!proxy.error.empty())
            return RobotsFetch::AllowAll;
    }
    sornex::net::FetchOptions options;
    options.timeout_seconds = timeout;
    options.max_time_seconds = max_time;
    options.user_agent = user_agent;
    options.max_redirects = 5;
    options.text_only = false;
    options.cancelled = stop;
    // A byte-order mark and a byte past the limit, to tell a line cut there from a whole one.
    options.max_body_bytes = RobotsRules::size_limit + 4;
    try {
        sornex::net::WebFetcher fetcher(options);
        const sornex::net::FetchResult result = fetcher.fetch(url, proxy);
        if (result.outcome == sornex::net::FetchOutcome::Stopped)
            return RobotsFetch::Stopped;
        rules = RobotsRules::parse(result.body, user_agent);
        return RobotsFetch::Rules;
    } catch (const sornex::net::FetchError& e) {
        reason = e.what();
        using Failure = sornex::net::FetchError::Kind;
        switch (e.kind) {
        case Failure::Status:
            return e.status >= 500 ? RobotsFetch::Unreachable : RobotsFetch::AllowAll;
        case Failure::Redirects:
        case Failure::Address:
        case Failure::NoRequest:
            return RobotsFetch::AllowAll;
        case Failure::Network:
        case Failure::Content:
            return RobotsFetch::Unreachable;
        }
        return RobotsFetch::Unreachable;
    } catch (const sornex::Error& e) {
        reason = e.what();
        return RobotsFetch::Unreachable;
    }
}

// A site already in the normal form of a host is taken as it is: the link test runs for every link
// of every page.
bool is_plain_host(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
}

} // namespace

bool robots_pattern_matches(std::string_view pattern, bool anchored, std::string_view path)
{
    constexpr std::size_t npos = std::string_view::npos;
    const std::size_t first_star = pattern.find('*');
    if (first_star == npos)
        return anchored ? path == pattern : path.substr(0, pattern.size()) == pattern;
    // What comes before the first '*' begins the path; each piece between two stars is then found
    // as early as it stands after the one before (the earliest place leaves the most room to the
    // rest, so that no other choice can succeed where it fails); the piece after the last star
    // ends the path when anchored, else stands anywhere after the others.
    if (path.substr(0, first_star) != pattern.substr(0, first_star))
        return false;
    const std::size_t last_star = pattern.rfind('*');
    std::vector<std::size_t> border;
    std::size_t at = first_star;
    for (std::size_t p = first_star + 1; p <= last_star;) {
        const std::size_t next = pattern.find('*', p);
        const std::string_view piece = pattern.substr(p, next - p);
        p = next + 1;
        if (piece.empty())
            continue;
        const std::size_t found = find_linear(path, piece, at, border);
        if (found == npos)
            return false;
        at = found + piece.size();
    }
    const std::string_view tail = pattern.substr(last_star + 1);
    if (tail.empty())
        return true;
    if (anchored)
        return path.size() - at >= tail.size() && path.substr(path.size() - tail.size()) == tail;
    return find_linear(path, tail, at, border) != npos;
}

// ---------------------------------------------------------------------------------------------
// RobotsRules

RobotsRules RobotsRules::allow_all()
{
    return RobotsRules();
}

RobotsRules RobotsRules::parse(std::string_view text, std::string_view product)
{
    // A byte-order mark, or what is left of one that was cut short.
    for (const std::string_view mark : {"\xEF\xBB\xBF", "\xEF\xBB", "\xEF"}) {
        if (text.substr(0, mark.size()) == mark) {
            text.remove_prefix(mark.size());
            break;
        }
    }
    if (text.size() > size_limit) {
        const bool whole_line = text[size_limit] == '\n' || text[size_limit] == '\r';
        text = text.substr(0, size_limit);
        if (!whole_line) {
            const std::size_t end = text.find_last_of("\r\n");
            text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
        }
    }
    const std::string_view token = product_token(product);

    std::vector<Rule> product_rules, star_rules;
    bool seen_product = false, seen_star = false;
    // The group being read: whether it names our product or "*", and whether its user-agent
    // lines are still coming (a rule ends them; other lines, blank ones included, do not).
    bool for_product = false, for_star = false, agents = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);

        line = trim(line.substr(0, line.find('#')));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequal(key, "user-agent")) {
            if (!agents)
                for_product = for_star = false;
            agents = true;
            if (value == "*")
                for_star = true;
            else if (!token.empty() && iequal(product_token(value), token))
                for_product = true;
            seen_product = seen_product || for_product;
            seen_star = seen_star || for_star;
        } else if (iequal(key, "allow") || iequal(key, "disallow")) {
            agents = false;
            if ((!for_product && !for_star) || value.empty())
                continue; // outside any group of ours, or "disallow:" with nothing: no rule
            Rule rule;
            rule.allow = iequal(key, "allow");
            std::string_view pattern = value;
            rule.anchored = pattern.back() == '$';
            if (rule.anchored)
                pattern.remove_suffix(1);
            // A pattern must begin with "/"; one written without it ("*.gif", "private/") means
            // the same from the root.
            rule.pattern = (pattern.empty() || pattern.front() == '/' || pattern.front() == '*' ? "" : "/") +
                           compared_form(pattern, true);
            rule.octets = rule.pattern.size() + (rule.anchored ? 1 : 0);
            if (for_product)
                product_rules.push_back(rule);
            if (for_star)
                star_rules.push_back(std::move(rule));
        }
    }
    RobotsRules rules;
    if (seen_product)
        rules.m_rules = std::move(product_rules);
    else if (seen_star)
        rules.m_rules = std::move(star_rules);
    return rules;
}

bool RobotsRules::allowed(std::string_view path_and_query) const
{
    if (path_and_query.empty())
        path_and_query = "/";
    if (path_and_query.substr(0, path_and_query.find('?')) == "/robots.txt" || m_rules.empty())
        return true;
    const std::string target = compared_form(path_and_query, false);
    const Rule* best = nullptr;
    for (const Rule& rule : m_rules) {
        if (!robots_pattern_matches(rule.pattern, rule.anchored, target))
            continue;
        if (!best || rule.octets > best->octets || (rule.octets == best->octets && rule.allow))
            best = &rule;
    }
    return !best || best->allow;
}

// ---------------------------------------------------------------------------------------------
// Politeness

struct Politeness::HostState
{
    int in_flight = 0;
    Clock::time_point next_start{}; // the earliest start of the next request
    std::condition_variable changed;
};

struct Politeness::State
{
    std::mutex mutex;
    // Entries are never removed: a slot points at its host's state.
    std::unordered_map<std::string, HostState> hosts;

    struct Robots
    {
        bool fetching = false; // a worker is fetching it
        // The rules once read; null while the file has not been read (or was unreachable). Shared,
        // so that a worker matches an address against them after it let go of the mutex.
        std::shared_ptr<const RobotsRules> rules;
        int failures = 0; // reads in a row that found it unreachable
        std::string reason;
        Clock::time_point retry_at{};
    };
    std::unordered_map<std::string, Robots> robots; // by origin
    std::condition_variable robots_ready;
};

Politeness::Politeness(const WorkerSettings& settings)
    : m_robots(settings.robots),
      m_delay(settings.delay > 0 ? std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(settings.delay))
                                 : Clock::duration::zero()),
      m_per_host(std::max(settings.per_host, 0)),
      m_timeout(settings.timeout > 0 ? settings.timeout : sornex::net::default_wait_seconds),
      m_max_time(settings.max_time),
      m_user_agent(settings.user_agent.isEmpty() ? sornex::net::FetchOptions::default_user_agent()
                                                 : settings.user_agent.toStdString()),
      m_state(std::make_unique<State>())
{
    for (const QString& proxy : settings.proxies)
        m_proxies.push_back(proxy.toStdString());
}

Politeness::~Politeness() = default;

bool Politeness::active() const
{
    return m_robots || m_delay > Clock::duration::zero() || m_per_host > 0;
}

RobotsAnswer Politeness::robots(const std::string& url, const std::function<bool()>& stop)
{
    RobotsAnswer answer;
    if (!m_robots)
        return answer;
    const std::optional<std::string> normal = sornex::net::normalise(url);
    if (!normal)
        return answer;
    // The normal form has a scheme, an authority and a path beginning with "/", and no fragment.
    const std::size_t authority = normal->find("://") + 3;
    const std::size_t slash = std::min(normal->find('/', authority), normal->size());
    const std::size_t user = normal->rfind('@', slash);
    const std::size_t host = user == std::string::npos || user < authority ? authority : user + 1;
    const std::string origin = normal->substr(0, authority) + normal->substr(host, slash - host);
    const std::string path = slash < normal->size() ? normal->substr(slash) : std::string("/");
    answer.origin = origin;

    const auto judged = [&](const std::shared_ptr<const RobotsRules>& rules) {
        answer.verdict = rules->allowed(path) ? RobotsAnswer::Allowed : RobotsAnswer::Disallowed;
        return answer;
    };
    const auto unreachable = [&](const State::Robots& entry, bool first) {
        answer.verdict = RobotsAnswer::Unreachable;
        answer.reason = entry.reason;
        answer.failures = entry.failures;
        answer.retry_at = entry.retry_at;
        answer.first = first;
        return answer;
    };

    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        State::Robots& entry = s.robots[origin];
        if (entry.rules) {
            const std::shared_ptr<const RobotsRules> rules = entry.rules;
            lock.unlock();
            return judged(rules);
        }
        if (!entry.fetching) {
            if (entry.failures > 0 && Clock::now() < entry.retry_at)
                return unreachable(entry, false);
            break; // nobody fetches it: this worker does
        }
        if (stop) {
            lock.unlock();
            const bool stopped = stop();
            lock.lock();
            if (stopped) {
                answer.verdict = RobotsAnswer::Stopped;
                return answer;
            }
            s.robots_ready.wait_for(lock, stop_poll);
        } else {
            s.robots_ready.wait(lock);
        }
    }
    s.robots[origin].fetching = true;
    lock.unlock();

    // This worker fetches it; the others for this origin wait above until it is read, or until this
    // worker gave up or found it unreachable.
    RobotsRules rules;
    std::string reason;
    RobotsFetch fetched = RobotsFetch::Stopped;
    try {
        const Slot slot = enter(origin + "/robots.txt", stop);
        if (slot)
            fetched = fetch_robots(origin + "/robots.txt", m_user_agent, m_timeout, m_max_time, m_proxies, stop, rules,
                                   reason);
    } catch (...) {
        lock.lock();
        s.robots[origin].fetching = false;
        s.robots_ready.notify_all();
        throw;
    }
    lock.lock();
    State::Robots& entry = s.robots[origin];
    entry.fetching = false;
    s.robots_ready.notify_all();
    switch (fetched) {
    case RobotsFetch::Stopped:
        answer.verdict = RobotsAnswer::Stopped;
        return answer;
    case RobotsFetch::Unreachable: {
        ++entry.failures;
        entry.reason = reason;
        auto pause =
            std::chrono::duration_cast<Clock::duration>(first_retry) * (1LL << std::min(entry.failures - 1, 20));
        pause = std::min<Clock::duration>(pause, longest_retry);
        entry.retry_at = Clock::now() + pause;
        return unreachable(entry, entry.failures == 1);
    }
    case RobotsFetch::AllowAll:
        entry.rules = std::make_shared<const RobotsRules>(RobotsRules::allow_all());
        break;
    case RobotsFetch::Rules:
        entry.rules = std::make_shared<const RobotsRules>(std::move(rules));
        break;
    }
    const std::shared_ptr<const RobotsRules> read = entry.rules;
    lock.unlock();
    return judged(read);
}

Politeness::Slot Politeness::enter(const std::string& url, const std::function<bool()>& stop)
{
    if (m_delay == Clock::duration::zero() && m_per_host == 0)
        return Slot(this, nullptr, Clock::now());
    const std::string host = sornex::net::host_of(url);
    if (host.empty())
        return Slot(this, nullptr, Clock::now());

    std::unique_lock<std::mutex> lock(m_state->mutex);
    HostState& h = m_state->hosts[host];
    const auto room = [&] { return m_per_host == 0 || h.in_flight < m_per_host; };
    const auto take = [&](Clock::time_point now) {
        ++h.in_flight;
        h.next_start = now + m_delay;
        return Slot(this, &h, now);
    };
    for (;;) {
        Clock::time_point now = Clock::now();
        if (room() && now >= h.next_start)
            return take(now);
        if (stop) {
            lock.unlock();
            const bool stopped = stop();
            lock.lock();
            if (stopped)
                return Slot();
            now = Clock::now();
            if (room() && now >= h.next_start)
                return take(now);
        }
        // With room, the next start is the moment to look again; without, a slot given back.
        Clock::time_point until = room() ? h.next_start : Clock::time_point::max();
        if (stop)
            until = std::min(until, now + stop_poll);
        if (until == Clock::time_point::max())
            h.changed.wait(lock);
        else
            h.changed.wait_until(lock, until);
    }
}

void Politeness::leave(HostState* host)
{
    {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        --host->in_flight;
    }
    host->changed.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Politeness::Slot

Politeness::Slot::Slot(Politeness* owner, HostState* host, std::chrono::steady_clock::time_point started)
    : m_owner(owner), m_host(host), m_started(started), m_held(true)
{}

Politeness::Slot::Slot(Slot&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_host(std::exchange(other.m_host, nullptr)),
      m_started(other.m_started), m_held(std::exchange(other.m_held, false))
{}

Politeness::Slot& Politeness::Slot::operator=(Slot&& other) noexcept
{
    if (this != &other) {
        release();
        m_owner = std::exchange(other.m_owner, nullptr);
        m_host = std::exchange(other.m_host, nullptr);
        m_started = other.m_started;
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

void Politeness::Slot::release()
{
    if (m_owner && m_host)
        m_owner->leave(m_host);
    m_owner = nullptr;
    m_host = nullptr;
    m_held = false;
}

// ---------------------------------------------------------------------------------------------

bool same_site_link(const std::string& link, const std::vector<std::string>& sites)
{
    if (sites.empty())
        return true;
    const std::string host = sornex::net::host_of(link);
    if (host.empty())
        return false;
    for (const std::string& site : sites) {
        const std::string site_host =
            is_plain_host(site) ? site
                                : sornex::net::host_of(site.find("://") == std::string::npos ? "http://" + site : site);
        if (!site_host.empty() && sornex::net::same_site(host, site_host))
            return true;
    }
    return false;
}

} // namespace crawl
