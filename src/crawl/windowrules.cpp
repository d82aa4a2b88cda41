#include "crawl/windowrules.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <QString>

#include "crawl/searchlinks.h"
#include "crawl/tasksettings.h"
#include "utils/base/trace.h"
#include "utils/extract/urlextract.h"

namespace crawl {
namespace {

class WindowRules final : public PageRules
{
public:
    // The window's own settings give the fetcher's defaults (10 s, the built-in agent); a
    // harvester's --timeout and --user-agent reach it here.
    explicit WindowRules(const WorkerSettings& settings)
        : m_pattern(settings.regularexpression.toStdString()),
          m_extractor(settings.timeout > 0 ? settings.timeout : sornex::net::default_wait_seconds,
                      settings.user_agent.toStdString())
    {
        for (const QString& proxy : settings.proxies)
            m_proxies.push_back(proxy.toStdString());
    }

    bool skip(const QueueEntry& entry) override
    {
        std::string lowered = QString::fromStdString(entry.url).toLower().toStdString();
        if (m_extractedurls.count(lowered)) {
            sornex::print_line(sornex::format("url was extracted. Ignore: {}", lowered));
            return true;
        }
        m_pending = std::move(lowered);
        return false;
    }

    // The window's fetcher follows redirects without asking: its rules are the window's own.
    TaskStore::Page fetch(const QueueEntry& entry, RequestGate&) override
    {
        // Taken up before the fetch, so that an address whose fetch fails counts as taken up too.
        m_extractedurls.insert(std::move(m_pending));
        sornex::extract::ExtractResult result = m_extractor.extract_data(entry.url, m_pattern, m_proxies);
        TaskStore::Page page;
        page.findings = std::move(result.first);
        page.links = filter_search_links(entry.url, result.second);
        return page;
    }

private:
    const std::string m_pattern;
    std::vector<std::string> m_proxies;
    std::unordered_set<std::string> m_extractedurls;
    std::string m_pending;
    sornex::extract::Extractor m_extractor;
};

} // namespace

RulesFactory window_rules()
{
    return [](const WorkerSettings& settings, const TaskStore&) { return std::make_unique<WindowRules>(settings); };
}

} // namespace crawl
