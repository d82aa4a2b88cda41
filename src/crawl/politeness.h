#pragma once
// The command-line harvester's politeness towards the sites it crawls, for both kinds of its
// tasks: robots.txt read as RFC 9309 says and obeyed per origin (--robots), at most so many
// requests to one host at a time (--per-host), a pause between the starts of two requests to one
// host (--delay), and the test of a link against the hosts of the typed addresses (--same-site).
// A task holds one Politeness, which all its workers share; before every request of a page, the
// first and each redirect hop alike, a worker asks robots() and holds a Slot from enter() while
// the request runs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QtGlobal>

namespace crawl {

struct WorkerSettings;

// robots.txt as RFC 9309 reads it.
class RobotsRules
{
public:
    // The bytes of a robots.txt that are read; the rest, and a line cut at this limit, are not.
    static constexpr std::size_t size_limit = 500 * 1024;

    // The rules of the group whose user-agent line matches `product` (case-insensitive, the
    // product token only: the leading letters, '-' and '_' of both, so "ExampleBot/1.0" is
    // "ExampleBot"), else those of "*", else none (everything allowed). Several groups for one
    // token combine; a matching group without rules allows everything. Lines are read as the RFC
    // says: comments, blank lines and unknown lines (none of them ends a group), a byte-order
    // mark, CR/LF/CRLF line ends, rules outside any group ignored, the first size_limit bytes.
    static RobotsRules parse(std::string_view text, std::string_view product);
    static RobotsRules allow_all();

    // Whether the path (with its query) of an address may be fetched: the longest matching rule
    // wins, "allow" on a tie; "*" and a final "$" in rules; percent-encoding compared as the RFC
    // says; "/robots.txt" is always allowed.
    bool allowed(std::string_view path_and_query) const;

private:
    struct Rule
    {
        std::string pattern; // in the compared form, without a final "$"
        bool anchored = false;
        bool allow = false;
        std::size_t octets = 0; // of the rule as compared, "*" and "$" included: its specificity
    };
    std::vector<Rule> m_rules;
};

// Whether a path (with its query) in the compared form matches a rule's pattern: '*' matches any
// run of octets, and the match must reach the path's end when anchored (a final '$'), else any
// beginning of it. Time linear in the lengths of pattern and path.
bool robots_pattern_matches(std::string_view pattern, bool anchored, std::string_view path);

// What robots.txt says of one address.
struct RobotsAnswer
{
    enum Verdict
    {
        Allowed,
        Disallowed,
        // The origin's robots.txt could not be read (a 5xx answer, a timeout, a broken
        // connection): nothing of the origin may be fetched until it is; it is asked again from
        // retry_at on.
        Unreachable,
        // The wait for the robots.txt (or the request for it) was stopped: no answer.
        Stopped,
    };
    Verdict verdict = Allowed;
    std::string origin; // scheme://host[:port] of the address
    std::string reason; // Unreachable: why, in one line ("HTTP status 503", "timeout: ...")
    int failures = 0;   // Unreachable: the reads of the origin's robots.txt that failed in a row
    bool first = false; // Unreachable: this call made the first of them fail
    std::chrono::steady_clock::time_point retry_at{};
};

// The politeness of one task, shared by all its workers (each calls it from its own thread).
// Hosts are compared in their normal form (lower case, punycode), without the port; robots.txt
// belongs to an origin (scheme, host, port).
class Politeness final
{
    struct State;
    struct HostState;

public:
    // The reads of an unreachable robots.txt before a run gives its origin up (its pages kept
    // queued for the next run) once nothing else is left to do; the pause before the next read
    // doubles from first_retry with each failure, up to longest_retry.
    static constexpr int tries_before_giving_up = 4;
    static constexpr std::chrono::seconds first_retry{1};
    static constexpr std::chrono::seconds longest_retry{300};

    // Reads robots, delay, per_host, timeout, max_time, user_agent and proxies.
    explicit Politeness(const WorkerSettings& settings);
    ~Politeness();
    Q_DISABLE_COPY_MOVE(Politeness)

    // Any of robots, delay, per_host is on.
    bool active() const;
    bool robots_on() const { return m_robots; }

    // With robots on: what the robots.txt of the address's origin says of it. The file is fetched
    // once for this object's life; the first worker that needs it fetches it and the others wait
    // for its answer (asking stop() at least every 50 ms: Stopped when it is true). As RFC 9309
    // says: a 2xx answer gives its rules (redirects followed up to five hops); a 4xx answer (or
    // more than five redirects) allows everything; a 5xx answer, a timeout or a broken
    // connection makes the origin Unreachable, and the file is fetched again, by the first worker
    // that asks from retry_at on. An address whose request could never reach the server (an
    // unknown host, a certificate that is not trusted) is allowed: its own fetch fails. The
    // request goes through a random entry of the proxy list, as pages do, and takes a slot of its
    // host (it counts for the delay and the per-host limit). Without robots, or for an address
    // that is not a valid http(s) address: Allowed. The rules are matched outside the lock that
    // the slots need.
    RobotsAnswer robots(const std::string& url, const std::function<bool()>& stop = {});

    // The right to send one request to a host, held until the object goes away (or release()).
    // An empty slot (false) means the wait was stopped: the request must not be sent.
    class Slot final
    {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

        explicit operator bool() const { return m_held; }
        // When the slot was given: the start of its request, from which the delay is counted.
        std::chrono::steady_clock::time_point started() const { return m_started; }
        void release();

    private:
        friend class Politeness;
        Slot(Politeness* owner, HostState* host, std::chrono::steady_clock::time_point started);
        Politeness* m_owner = nullptr;
        HostState* m_host = nullptr; // null: a slot that no limit counts
        std::chrono::steady_clock::time_point m_started{};
        bool m_held = false;
    };

    // Waits until a request to the address's host may go: at most per_host requests to one host at
    // a time, and delay seconds from the start of one request to the start of the next to the same
    // host. A slot that is free at once is given without asking stop(); while it waits, stop() is
    // asked at every change and at least every 50 ms (it has no way to wake the wait: it is the
    // worker's interruption flag), and the wait ends with an empty slot as soon as it is true.
    // An address without a valid host gets a slot at once (its fetch fails by itself).
    //
    // Every slot must be gone before this object. A worker must not hold a slot while it waits for
    // another (in enter() or in allowed()): two workers could then wait for each other's hosts.
    Slot enter(const std::string& url, const std::function<bool()>& stop);

private:
    void leave(HostState* host);

    bool m_robots;
    std::chrono::steady_clock::duration m_delay;
    int m_per_host;
    int m_timeout;
    double m_max_time;
    std::string m_user_agent;
    std::vector<std::string> m_proxies;
    std::unique_ptr<State> m_state;
};

// Whether a link may be followed under --same-site: its host is one of the sites or a subdomain of
// one, label by label ("a.example.com" is in "example.com", "badexample.com" is not), ports
// ignored; or there is no site at all. A site is a host or an address (its host is taken).
bool same_site_link(const std::string& link, const std::vector<std::string>& sites);

} // namespace crawl
