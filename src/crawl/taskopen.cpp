#include "crawl/taskopen.h"

#include <utility>

#include "crawl/defaults.h"
#include "crawl/pgtaskstore.h"
#include "crawl/webfilestore.h"
#include "crawl/webrules.h"
#include "crawl/webtaskstore.h"
#include "crawl/windowrules.h"
#include "crawl/windowstore.h"
#include "utils/storage/pgconn.h"

namespace crawl {

bool is_shared_store_name(const std::string& name)
{
    return sornex::storage::is_postgres_conninfo(name);
}

OpenedTask open_task(const TaskOpening& opening)
{
    using Kind = TaskOpenError::Kind;
    OpenedTask task;
    if (is_shared_store_name(opening.name)) {
        task.shown = sornex::storage::redacted(opening.name);
        PgTaskStore::Options options;
        options.schema = opening.schema;
        options.lease = opening.lease;
        try {
            auto pg = std::make_unique<PgTaskStore>(opening.name, options);
            task.shared = pg.get();
            task.store = std::make_unique<WebTaskStore<PgTaskStore>>(std::move(pg));
        } catch (const PgTaskStore::Refused& e) {
            throw TaskOpenError(Kind::Refused, e.what());
        } catch (const std::exception& e) {
            throw TaskOpenError(Kind::Unreachable, "cannot reach the task store " + task.shown + ": " + e.what());
        }
        task.rules = web_rules();
        return task;
    }
    task.shown = opening.name;
    if (opening.web) {
        // A web task keeps a store of its own; the window's store is never turned into one.
        try {
            task.store = std::make_unique<WebTaskStore<WebFileStore>>(std::make_unique<WebFileStore>(opening.name));
        } catch (const WebFileStore::Refused& e) {
            const std::string why = e.what();
            if (why.find("in use by another harvester") != std::string::npos)
                throw TaskOpenError(Kind::Unreachable, why);
            throw TaskOpenError(Kind::Refused, why + "; a web task needs a store of its own (-s FILE, default " +
                                                   default_web_store_name + ")");
        }
        task.rules = web_rules();
        return task;
    }
    if (opening.exists && WebFileStore::holds_web_task(opening.name))
        throw TaskOpenError(Kind::Refused, "the store " + opening.name + " holds a web task: add --web to work on it");
    task.store = std::make_unique<WindowStore>(opening.name, opening.for_window ? WindowStore::Host::Window
                                                                                : WindowStore::Host::Harvester);
    task.rules = window_rules();
    return task;
}

} // namespace crawl
