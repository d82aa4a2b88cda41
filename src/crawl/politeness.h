#pragma once
// The command-line harvester's politeness towards the sites it crawls, for both kinds of its
// tasks: robots.txt read as RFC 9309 says and obeyed per origin (--robots), at most so many
// requests to one host at a time (--per-host), a pause between the starts of two requests to one
// host (--delay), and the test of a link against the hosts of the typed addresses (--same-site).
// A task holds one Politeness, which all its workers share; each worker asks allowed() before a
// page and holds a Slot from enter() while it fetches it.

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

// The politeness of one task, shared by all its workers (each calls it from its own thread).
// Hosts are compared in their normal form (lower case, punycode), without the port; robots.txt
// belongs to an origin (scheme, host, port).
class Politeness final
{
    struct State;
    struct HostState;

public:
    // Reads robots, delay, per_host, timeout, user_agent and proxies.
    explicit Politeness(const WorkerSettings& settings);
    ~Politeness();
    Q_DISABLE_COPY_MOVE(Politeness)

    // Any of robots, delay, per_host is on.
    bool active() const;

    // With robots on: whether the address may be fetched by the robots.txt of its origin, which is
    // fetched once for this object's life; the first worker that needs it fetches it and the
    // others wait for its answer. A robots.txt that cannot be read, is missing or fails allows
    // everything. The request goes through a random entry of the proxy list, as pages do, and
    // takes a slot of its host (it counts for the delay and the per-host limit). Without robots,
    // an address that is not a valid http(s) address, or when the wait is stopped (stop() became
    // true: no answer is kept, another worker fetches it later): true.
    bool allowed(const std::string& url, const std::function<bool()>& stop = {});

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
    std::string m_user_agent;
    std::vector<std::string> m_proxies;
    std::unique_ptr<State> m_state;
};

// Whether a link may be followed under --same-site: its host is one of the sites or a subdomain of
// one, label by label ("a.example.com" is in "example.com", "badexample.com" is not), ports
// ignored; or there is no site at all. A site is a host or an address (its host is taken).
bool same_site_link(const std::string& link, const std::vector<std::string>& sites);

} // namespace crawl
