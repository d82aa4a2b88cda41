// The data store under a worker's two heaviest steps: taking the head of a 2,000-entry `waitlist`
// and merging one finding into a 50,000-finding `datalist`. Each step is what a worker does: a
// real get_stored, the change of the value and the matching edit of its text, and a real set_text,
// on a fresh store in a temporary folder. The JSON share (decoding the stored text, timed on its
// own as get_stored does it, plus the edit of the text) is set against the SQLite share (the rest
// of get_stored + set_text). Medians of several runs, in microseconds.
//
// The allocator is set up as the program's start-up does (tune_allocator), unless --default-malloc
// is given. A third step merges into a datalist of a quarter of the size, to show that the JSON
// work grows linearly with the value.
//
// Usage: bench_store [runs] [--json FILE] [--default-malloc]   (default 15 runs)
//
//        bench_store --floor STORE [runs] [--json FILE]
//
// times the floor under a worker's merge into the `datalist` of STORE instead: the bare committed
// write of a value of that size, as SQLite does it and nothing more (open, BEGIN IMMEDIATE, the
// update, COMMIT, close), each run with one finding more, as a merge writes it. JSON: value_bytes,
// commit_ms (median), runs, commit_ms_runs (each run).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "crawl/storetext.h"
#include "utils/base/heaptuning.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonreader.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A fixed pseudo-random sequence, so every run builds the same data.
struct Lcg
{
    unsigned long long state = 88172645463325252ULL;
    unsigned next(unsigned bound)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state >> 33) % bound);
    }
};

// About 100 characters, like the links found on shop and news pages.
std::string url(Lcg& rng)
{
    static const char* const paths[] = {"category/outdoor-equipment", "news/2023/world/economy",
                                        "products/kitchen-appliances", "blog/posts/how-to-choose",
                                        "catalog/electronics/phones"};
    return "https://www.site" + std::to_string(rng.next(900) + 100) + "-example.com/" + paths[rng.next(5)] + "/item-" +
           std::to_string(rng.next(900000) + 100000) + "?ref=search&page=" + std::to_string(rng.next(20) + 1) +
           "&sort=price-asc";
}

rapidjson::Value queue_entry(Lcg& rng, rapidjson::Document::AllocatorType& a)
{
    rapidjson::Value e(rapidjson::kObjectType);
    e.AddMember("url", rapidjson::Value(url(rng), a), a);
    e.AddMember("source_kwd", rapidjson::Value("keyword " + std::to_string(rng.next(50)), a), a);
    e.AddMember("depth", rng.next(4) + 1, a);
    return e;
}

struct Row
{
    const char* name;
    size_t bytes = 0;
    std::vector<double> parse, write, total, change;
};

void print(const Row& r, std::ofstream* json, const char* key)
{
    const double parse = median(r.parse);
    const double write = median(r.write);
    const double total = median(r.total);
    const double change = median(r.change);
    std::printf("%-34s %9.0f %10.0f %10.0f %10.0f %11.0f %10.0f\n", r.name, static_cast<double>(r.bytes) / 1024.0,
                parse, write, parse + write, total - change - parse - write, total);
    if (json && *json) {
        *json << "\"" << key << "\": {\"value_kb\": " << static_cast<double>(r.bytes) / 1024.0
              << ", \"parse_us\": " << parse << ", \"write_us\": " << write << ", \"json_us\": " << parse + write
              << ", \"sqlite_us\": " << total - change - parse - write << ", \"total_us\": " << total << "}";
    }
}

// Times the decoding of a stored text on its own, as get_stored decodes it.
void time_parse(Row& row, const std::string& text)
{
    auto t0 = Clock::now();
    bool exact = false;
    const rapidjson::Document doc = sornex::text::json::loads_stored(text, &exact);
    auto t1 = Clock::now();
    if (doc.IsNull() || !exact)
        std::abort();
    row.parse.push_back(micros(t0, t1));
}

// datalist: `size` findings; each timed merge adds one new finding after looking it up.
void merge_step(Row& merge, const std::string& store, Lcg& rng, int runs, int size)
{
    {
        rapidjson::Document found(rapidjson::kObjectType);
        auto& a = found.GetAllocator();
        for (int i = 0; i < size; ++i) {
            rapidjson::Value entry(rapidjson::kObjectType);
            entry.AddMember("url", rapidjson::Value(url(rng), a), a);
            entry.AddMember("kwd", rapidjson::Value("keyword " + std::to_string(rng.next(50)), a), a);
            entry.AddMember("depth", rng.next(4) + 1, a);
            found.AddMember(
                rapidjson::Value("user" + std::to_string(i) + "@mail" + std::to_string(rng.next(999)) + ".example.org",
                                 a),
                entry, a);
        }
        sornex::storage::set_value(store, "datalist", found);
        const rapidjson::Value empty(rapidjson::kObjectType);
        for (int run = 0; run < runs; ++run) {
            const std::string finding =
                "new" + std::to_string(size) + "-" + std::to_string(run) + "@finding.example.org";
            auto t0 = Clock::now();
            sornex::storage::StoredValue s = sornex::storage::get_stored(store, "datalist", empty);
            auto t1 = Clock::now();
            rapidjson::Document& d = s.value;
            if (!s.exact || d.FindMember(finding) != d.MemberEnd())
                std::abort();
            rapidjson::Value entry(rapidjson::kObjectType);
            entry.AddMember("url", rapidjson::Value(url(rng), d.GetAllocator()), d.GetAllocator());
            entry.AddMember("kwd", "keyword", d.GetAllocator());
            entry.AddMember("depth", 2, d.GetAllocator());
            d.AddMember(rapidjson::Value(finding, d.GetAllocator()), entry, d.GetAllocator());
            auto t2 = Clock::now();
            const auto& added = *(d.MemberEnd() - 1);
            crawl::append_member(s.text, added.name, added.value);
            auto t3 = Clock::now();
            sornex::storage::set_text(store, "datalist", s.text);
            auto t4 = Clock::now();
            merge.total.push_back(micros(t0, t4));
            merge.change.push_back(micros(t1, t2));
            merge.write.push_back(micros(t2, t3));

            merge.bytes = s.text.size();
            time_parse(merge, s.text);
        }
    }
}

// The stored text of `key`, read with SQLite alone; empty when there is none.
std::string stored_text(sqlite3* db, const char* key)
{
    std::string text;
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(db, "select value from configuration where field=?", -1, &select, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(select, 1, key, -1, SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_text(select, 0))
            text.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                        static_cast<size_t>(sqlite3_column_bytes(select, 0)));
    }
    sqlite3_finalize(select);
    return text;
}

int floor_commits(const std::string& store, int runs, const std::string& json_path)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string text = stored_text(db, "datalist");
    sqlite3_close(db);
    if (text.size() < 2 || text.back() != '}') {
        std::fprintf(stderr, "bench_store: no datalist object in %s\n", store.c_str());
        return 1;
    }
    std::vector<double> commits;
    for (int run = 0; run < runs; ++run) {
        text.pop_back();
        text += std::string(text.size() > 1 ? ", " : "") + "\"floor" + std::to_string(run) +
                "@commit.example.org\": {\"url\": \"http://127.0.0.1/p/1.html\", \"kwd\": \"\", \"depth\": 2}}";
        const auto t0 = Clock::now();
        sqlite3* c = nullptr;
        bool ok = sqlite3_open_v2(store.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        sqlite3_busy_timeout(c, 5000);
        sqlite3_stmt* update = nullptr;
        const char* sql = "UPDATE configuration set value=? where field=?";
        ok = ok && sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(c, sql, -1, &update, nullptr) == SQLITE_OK &&
             sqlite3_bind_text(update, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_bind_text(update, 2, "datalist", -1, SQLITE_STATIC) == SQLITE_OK &&
             sqlite3_step(update) == SQLITE_DONE;
        sqlite3_finalize(update);
        ok = ok && sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(c);
        const auto t1 = Clock::now();
        if (!ok) {
            std::fprintf(stderr, "bench_store: the floor commit failed on %s\n", store.c_str());
            return 1;
        }
        commits.push_back(micros(t0, t1) / 1000.0);
    }
    const double ms = median(commits);
    std::printf("bare commit of a %zu-byte datalist: %.2f ms (median of %d)\n", text.size(), ms, runs);
    if (!json_path.empty()) {
        std::ofstream json(json_path);
        json << "{\"value_bytes\": " << text.size() << ", \"commit_ms\": " << ms << ", \"runs\": " << runs
             << ", \"commit_ms_runs\": [";
        for (size_t i = 0; i < commits.size(); ++i)
            json << (i ? ", " : "") << commits[i];
        json << "]}\n";
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 15;
    std::string json_path;
    std::string floor_store;
    bool default_malloc = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json" && i + 1 < argc)
            json_path = argv[++i];
        else if (arg == "--floor" && i + 1 < argc)
            floor_store = argv[++i];
        else if (arg == "--default-malloc")
            default_malloc = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    if (!default_malloc)
        tune_allocator();
    if (!floor_store.empty())
        return floor_commits(floor_store, runs, json_path);
    std::string folder = (std::filesystem::temp_directory_path() / "bench_store-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string store = folder + "/mydata";
    Lcg rng;

    // waitlist: 2,000 entries; after each timed dequeue one entry is appended again (untimed), as
    // the workers do with the links of a page.
    Row dequeue{"dequeue, waitlist of 2,000", 0, {}, {}, {}, {}};
    {
        rapidjson::Document queue(rapidjson::kArrayType);
        for (int i = 0; i < 2000; ++i)
            queue.PushBack(queue_entry(rng, queue.GetAllocator()), queue.GetAllocator());
        sornex::storage::set_value(store, "waitlist", queue);
        const rapidjson::Value empty(rapidjson::kArrayType);
        for (int run = 0; run < runs; ++run) {
            auto t0 = Clock::now();
            sornex::storage::StoredValue s = sornex::storage::get_stored(store, "waitlist", empty);
            auto t1 = Clock::now();
            rapidjson::Document& q = s.value;
            rapidjson::Value head;
            head.Swap(q[0]);
            q.Erase(q.Begin());
            auto t2 = Clock::now();
            std::optional<std::string> text;
            if (s.exact)
                text = crawl::without_first_element(s.text, head);
            auto t3 = Clock::now();
            if (!text)
                std::abort();
            sornex::storage::set_text(store, "waitlist", *text);
            auto t4 = Clock::now();
            dequeue.total.push_back(micros(t0, t4));
            dequeue.change.push_back(micros(t1, t2));
            dequeue.write.push_back(micros(t2, t3));

            const rapidjson::Value entry = queue_entry(rng, q.GetAllocator());
            crawl::append_element(*text, entry);
            sornex::storage::set_text(store, "waitlist", *text);
            dequeue.bytes = text->size();
            time_parse(dequeue, *text);
        }
    }

    Row merge{"merge one finding, datalist 50,000", 0, {}, {}, {}, {}};
    merge_step(merge, store, rng, runs, 50000);
    Row small{"merge one finding, datalist 12,500", 0, {}, {}, {}, {}};
    merge_step(small, store, rng, runs, 12500);

    std::printf("bench_store: medians of %d runs, microseconds per step (SQLite = get_stored + set_text "
                "minus the JSON decoding and text edit)\n",
                runs);
    std::printf("%-34s %9s %10s %10s %10s %11s %10s\n", "step", "value KB", "decode", "edit", "JSON", "SQLite",
                "total");
    std::ofstream json;
    if (!json_path.empty())
        json.open(json_path);
    if (json)
        json << "{";
    print(dequeue, json_path.empty() ? nullptr : &json, "dequeue");
    if (json)
        json << ", ";
    print(merge, json_path.empty() ? nullptr : &json, "merge");
    if (json)
        json << ", ";
    print(small, json_path.empty() ? nullptr : &json, "merge_quarter");
    const auto per_kb = [](const Row& r) {
        return (median(r.parse) + median(r.write)) / (static_cast<double>(r.bytes) / 1024.0);
    };
    std::printf("JSON work per KB, datalist 50,000 / 12,500: %.2f (1.00 is linear)\n", per_kb(merge) / per_kb(small));
    if (json)
        json << ", \"linearity\": " << per_kb(merge) / per_kb(small) << ", \"runs\": " << runs
             << ", \"tuned_allocator\": " << (default_malloc ? "false" : "true") << "}\n";
    std::filesystem::remove_all(folder);
    return 0;
}
