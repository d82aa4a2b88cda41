// Read-only check of an existing data store for the harvester.

#include "harvest/storeprobe.h"

#include <sqlite3.h>

namespace harvest {

std::optional<std::string> store_problem(const std::string& path)
{
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::optional<std::string> problem;
    if (rc != SQLITE_OK) {
        problem = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } else {
        // The same wait for another connection's lock as the store's own accesses.
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
            problem = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return problem;
}

} // namespace harvest
