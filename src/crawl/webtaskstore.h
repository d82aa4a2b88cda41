#pragma once
// A web task's store behind the core's store seam: the operations that the web stores share
// (crawl/webfilestore on one machine, crawl/pgtaskstore in PostgreSQL) turned into the steps of the
// seam. Written once for both: the store is a template argument.
//
// The workers call a web store from every thread at once; a page's findings pass the black and
// white lists here (their lines are written in page order) and are announced once they are stored;
// a page that failed is finished with the addresses requested for it, so that it counts as fetched.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "crawl/taskstore.h"
#include "crawl/webfilestore.h"
#include "utils/net/weburl.h"

namespace crawl {

template <typename Store> class WebTaskStore final : public TaskStore
{
public:
    explicit WebTaskStore(std::unique_ptr<Store> store) : m_store(std::move(store)) {}

    Store& web() const { return *m_store; }

    Kind kind() const override { return Kind::Web; }
    SharedTask* shared() override
    {
        if constexpr (std::is_base_of_v<SharedTask, Store>)
            return m_store.get();
        else
            return nullptr;
    }
    Steps steps() const override { return Steps::Concurrent; }

    std::size_t queue_length() const override { return m_store->waiting(); }
    std::size_t seed(const std::vector<QueueEntry>& entries) override
    {
        std::vector<WebEntry> web;
        web.reserve(entries.size());
        // An address is known by its normal form; a line that has none (not http or https) is
        // queued as typed, and its fetch fails.
        for (const QueueEntry& e : entries)
            web.push_back(WebEntry{sornex::net::normalise(e.url).value_or(e.url), e.source_kwd, e.depth});
        return m_store->seed(web);
    }
    void clear_findings() override { m_store->clear_findings(); }
    void clear_queue() override { m_store->clear_queue(); }
    std::size_t findings_count() const override { return m_store->findings_count(); }
    void for_each_finding(const std::function<void(const StoredFinding&)>& f) const override
    {
        m_store->for_each_finding([&](const WebFinding& w) { f(StoredFinding{w.data, w.url, w.kwd, w.depth}); });
    }
    std::optional<TaskSettings> task_settings() const override
    {
        const std::optional<std::string> json = m_store->settings();
        return json ? task_settings_from_json(*json) : std::nullopt;
    }
    void set_task_settings(const TaskSettings& settings) override
    {
        m_store->set_settings(task_settings_json(settings));
    }

    TakeStatus take(Taken& taken, std::string& failure) override
    {
        std::optional<WebTaken> web;
        try {
            web = m_store->take();
        } catch (const sornex::Error& e) {
            failure = e.what();
            return TakeStatus::Failed;
        }
        if (!web)
            return TakeStatus::Empty;
        taken.entry = QueueEntry{web->entry.url, web->entry.source_kwd, web->entry.depth};
        taken.queue_count = web->waiting;
        taken.id = web->id;
        taken.token = web->token;
        return TakeStatus::Taken;
    }

    Finished finish(const Taken& taken, const Page& page, int64_t depth_limit,
                    const std::function<bool(const std::string&)>& accept,
                    const std::function<void(const std::string&)>& added) override
    {
        WebPage web;
        web.fetched = page.fetched;
        if (web.fetched.empty())
            web.fetched.push_back(taken.entry.url);
        if (!page.failed) {
            for (const std::string& finding : page.findings) {
                if (accept(finding))
                    web.findings.push_back(finding);
            }
            web.links = page.links;
        }
        Finished finished;
        try {
            const WebFinished done = m_store->finish(web_taken(taken), web, depth_limit);
            for (const std::string& finding : done.new_findings)
                added(finding);
            finished.grew = done.queued > 0;
            finished.page_failure = done.refused;
        } catch (const sornex::Error& e) {
            // Nothing of the page was stored: the entry stays queued for a later run.
            finished.stored = false;
            finished.failure = e.what();
            release(taken);
        }
        return finished;
    }

    void release(const Taken& taken) override
    {
        try {
            m_store->release(web_taken(taken));
        } catch (const sornex::Error&) {
            // An entry that cannot be put down stays queued (the file store: until the next run;
            // PostgreSQL: until its lease runs out).
        }
    }

    bool fetched(const std::string& url) const override { return m_store->is_fetched(url); }
    bool worked_off() const override { return m_store->worked_off(); }

private:
    static WebTaken web_taken(const Taken& taken)
    {
        WebTaken web;
        web.entry = WebEntry{taken.entry.url, taken.entry.source_kwd, taken.entry.depth};
        web.id = taken.id;
        web.token = taken.token;
        web.waiting = taken.queue_count;
        return web;
    }

    std::unique_ptr<Store> m_store;
};

} // namespace crawl
