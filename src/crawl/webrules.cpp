#include "crawl/webrules.h"

#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <QString>

#include "crawl/searchlinks.h"
#include "crawl/tasksettings.h"
#include "utils/base/trace.h"
#include "utils/extract/regexpattern.h"
#include "utils/extract/urlextract.h"
#include "utils/html/htmllinks.h"
#include "utils/net/proxyentry.h"
#include "utils/net/webfetch.h"
#include "utils/net/weburl.h"
#include "utils/text/charset.h"

namespace crawl {
namespace {

// Uniform choice of one list element; each thread has its own generator.
std::size_t random_index(std::size_t size)
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(generator);
}

sornex::net::FetchOptions fetch_options(const WorkerSettings& settings, const RequestGate* const* gate)
{
    sornex::net::FetchOptions options;
    options.timeout_seconds = settings.timeout;
    options.max_time_seconds = settings.max_time;
    options.cancelled = [gate] { return *gate && (*gate)->stopped(); };
    if (!settings.user_agent.isEmpty())
        options.user_agent = settings.user_agent.toStdString();
    if (settings.max_size > 0)
        options.max_body_bytes = static_cast<std::size_t>(settings.max_size);
    return options;
}

class WebRules final : public PageRules
{
public:
    WebRules(const WorkerSettings& settings, const TaskStore&)
        : m_fetcher(fetch_options(settings, &m_gate)), m_pattern_text(settings.regularexpression.toStdString())
    {
        for (const QString& proxy : settings.proxies)
            m_proxies.push_back(proxy.toStdString());
    }

    bool skip(const QueueEntry&) override { return false; }

    TaskStore::Page fetch(const QueueEntry& entry, RequestGate& gate) override
    {
        m_gate = &gate;
        const struct Forget
        {
            const RequestGate*& gate;
            ~Forget() { gate = nullptr; }
        } forget{m_gate};
        sornex::net::ProxyEntry proxy;
        if (!m_proxies.empty()) {
            proxy = sornex::net::read_proxy_entry(m_proxies[random_index(m_proxies.size())]);
            if (!proxy.console_line.empty())
                sornex::print_line(proxy.console_line);
            if (!proxy.error.empty())
                throw PageFailure(proxy.error, {entry.url});
        }
        sornex::net::WebPage fetched;
        try {
            fetched = sornex::net::fetch_page(m_fetcher, entry.url, proxy, [&gate](const std::string& hop) {
                switch (gate.hop(normal(hop))) {
                case RequestGate::Hop::Go:
                    return sornex::net::HopDecision::Go;
                case RequestGate::Hop::Fetched:
                    return sornex::net::HopDecision::AlreadyFetched;
                case RequestGate::Hop::Refused:
                    return sornex::net::HopDecision::Refuse;
                case RequestGate::Hop::Stopped:
                    break;
                }
                return sornex::net::HopDecision::Stop;
            });
        } catch (const sornex::net::FetchError& e) {
            throw PageFailure(e.what(), normal(e.requested));
        }
        if (fetched.fetch.outcome == sornex::net::FetchOutcome::Stopped)
            throw PageStopped();
        TaskStore::Page page;
        page.fetched = normal(fetched.fetch.requested);
        if (fetched.fetch.outcome == sornex::net::FetchOutcome::NotText) {
            page.not_text = true;
            return page;
        }
        if (fetched.fetch.outcome == sornex::net::FetchOutcome::AlreadyFetched ||
            fetched.fetch.outcome == sornex::net::FetchOutcome::Refused)
            return page;
        // The pattern is compiled only now, so that a rejected one fails every page alike, after
        // its fetch (as the window's rules do).
        const sornex::extract::RegexPattern& pattern = compiled(page.fetched);
        page.findings = without_nul(
            sornex::extract::find_findings(fetched.text, pattern, sornex::extract::RegexPattern::Utf8::Valid));
        if (fetched.fetch.html)
            page.links = links_of(entry.url, fetched.text, fetched.fetch.url,
                                  sornex::text::encoding_name(fetched.encoding.encoding));
        return page;
    }

private:
    // The task knows an address by its normal form (the fetcher reports them as requested).
    static std::string normal(const std::string& url) { return sornex::net::normalise(url).value_or(url); }
    static std::vector<std::string> normal(const std::vector<std::string>& urls)
    {
        std::vector<std::string> out;
        out.reserve(urls.size());
        for (const std::string& url : urls)
            out.push_back(normal(url));
        return out;
    }

    // A NUL character cannot be stored in every store (PostgreSQL's text refuses it): each becomes
    // U+FFFD, as the HTML standard makes a NUL of a page's text; findings that become equal then
    // are one.
    static std::vector<std::string> without_nul(std::vector<std::string> findings)
    {
        bool any = false;
        for (std::string& finding : findings) {
            for (std::size_t at = finding.find('\0'); at != std::string::npos; at = finding.find('\0', at + 3)) {
                finding.replace(at, 1, "\xEF\xBF\xBD");
                any = true;
            }
        }
        if (!any)
            return findings;
        std::vector<std::string> out;
        std::unordered_set<std::string> seen;
        for (std::string& finding : findings) {
            if (seen.insert(finding).second)
                out.push_back(std::move(finding));
        }
        return out;
    }

    const sornex::extract::RegexPattern& compiled(const std::vector<std::string>& requested)
    {
        if (!m_pattern && m_pattern_error.empty()) {
            try {
                m_pattern = std::make_unique<sornex::extract::RegexPattern>(m_pattern_text);
            } catch (const std::exception& e) {
                m_pattern_error = e.what();
            }
        }
        if (!m_pattern)
            throw PageFailure(m_pattern_error, requested);
        return *m_pattern;
    }

    // The page's links as a browser reads them, through the search-result filter (which may
    // unwrap a redirect link into an address that is still to be made absolute), each once.
    static std::vector<std::string> links_of(const std::string& requested, const std::string& text,
                                             const std::string& final_url, std::string_view encoding)
    {
        // Queries are encoded in the page's own encoding, as a browser sends them.
        const std::vector<std::string> found = sornex::html::page_links(text, final_url, encoding);
        std::vector<std::string> out;
        std::unordered_set<std::string> seen;
        for (const std::string& link : filter_search_links(requested, found, LinkCase::Kept)) {
            std::optional<std::string> normal = sornex::net::normalise(link);
            if (normal && seen.insert(*normal).second)
                out.push_back(std::move(*normal));
        }
        return out;
    }

    const RequestGate* m_gate = nullptr; // the gate of the page being fetched
    sornex::net::WebFetcher m_fetcher;
    const std::string m_pattern_text;
    std::unique_ptr<sornex::extract::RegexPattern> m_pattern;
    std::string m_pattern_error;
    std::vector<std::string> m_proxies;
};

} // namespace

RulesFactory web_rules()
{
    return [](const WorkerSettings& settings, const TaskStore& store) {
        return std::make_unique<WebRules>(settings, store);
    };
}

} // namespace crawl
