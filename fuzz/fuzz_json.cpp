// The JSON reader of both stored files: whatever it accepts, the writer writes as pure ASCII in
// both layouts, and that text reads back as the same value. The terminated reader and the data
// store's reader read every text as the general reader does (the store's reading the text's bytes
// alone, whatever follows them) and the latter knows which texts are in the compact layout; the
// edits at the ends of a compact text give what the writer writes for the edited value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/storetext.h"
#include "fuzztarget.h"
#include "utils/base/trace.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

using namespace sornex_fuzz;

namespace {

// Bytes after a view of the text that would complete many a text cut short (an array, an object, a
// string, a number), for a reader that read past the view's end.
constexpr const char* kAfterView[] = {"]", "}", "\"", "0", "\"]}"};

// Whether a reader accepts the text.
template <typename Read> bool accepts(Read read)
{
    try {
        read();
        return true;
    } catch (const sornex::Error&) {
        return false;
    }
}

} // namespace

SORNEX_FUZZ_TARGET(json)
{
    // libFuzzer's bytes have no zero byte after them; the copy has one, as a terminated text needs.
    const std::string_view raw = text_of(data, size);
    const std::string input(raw);
    rapidjson::Document doc;
    try {
        doc = sornex::text::json::loads(raw);
    } catch (const sornex::Error&) {
        bool exact = false;
        check(!accepts([&] { sornex::text::json::loads_terminated(input); }),
              "the terminated reader takes a text that the general reader refuses");
        check(!accepts([&] { sornex::text::json::loads_stored(raw, &exact); }) &&
                  !accepts([&] { sornex::text::json::loads_stored(input, &exact); }),
              "the store's reader takes a text that the general reader refuses");
        for (const char* after : kAfterView) {
            const std::string longer = input + after;
            check(!accepts([&] { sornex::text::json::loads_stored(std::string_view(longer).substr(0, size), &exact); }),
                  "the store's reader takes a view that the general reader refuses");
        }
        check(!crawl::outline(raw), "the outline takes a text that the general reader refuses");
        return 0;
    }
    std::string compact;
    std::string indented;
    try {
        compact = sornex::text::json::dumps(doc);
        indented = sornex::text::json::dumps_indented(doc, "\r\n");
    } catch (const sornex::Error& e) {
        fail(std::string("a value that was read cannot be written: ") + e.what());
    }
    for (const char c : compact)
        check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F,
              "written text is not printable ASCII");
    for (const char c : indented)
        check(static_cast<unsigned char>(c) < 0x80, "indented text is not ASCII");
    try {
        const rapidjson::Document again = sornex::text::json::loads(compact);
        // Equal texts, not rapidjson's ==, which looks members up by name and so cannot compare
        // objects with repeated names (valid JSON, kept as they are).
        check(sornex::text::json::dumps(again) == compact, "the compact text reads back as another value");
        const rapidjson::Document fromIndented = sornex::text::json::loads(indented);
        check(sornex::text::json::dumps(fromIndented) == compact, "the indented text reads back as another value");
    } catch (const sornex::Error& e) {
        fail(std::string("written text cannot be read back: ") + e.what());
    }

    try {
        check(sornex::text::json::dumps(sornex::text::json::loads_terminated(input)) == compact,
              "the terminated reader reads another value");
    } catch (const sornex::Error& e) {
        fail(std::string("the terminated reader refuses what the general reader took: ") + e.what());
    }

    // The store's reader: the same value as the general reader, and "exact" exactly when the text
    // is the compact layout; on the bytes alone, on views into longer texts and on the string.
    const auto check_stored = [&](const auto& text) {
        bool exact = false;
        rapidjson::Document stored;
        try {
            stored = sornex::text::json::loads_stored(text, &exact);
        } catch (const sornex::Error& e) {
            fail(std::string("the store's reader refuses what the general reader took: ") + e.what());
        }
        check(sornex::text::json::dumps(stored) == compact, "the store's reader reads another value");
        check(exact == (input == compact), "the store's reader misjudges whether the text is in the compact layout");
    };
    check_stored(raw);
    check_stored(input);
    for (const char* after : kAfterView) {
        const std::string longer = input + after;
        check_stored(std::string_view(longer).substr(0, size));
    }
    bool compact_exact = false;
    sornex::text::json::loads_stored(compact, &compact_exact);
    check(compact_exact, "the store's reader does not take the compact layout as exact");

    // The outline: exactly the compact texts of arrays and objects have one, with their count, their
    // first element as written, and of some names (the top-level ones, names and texts from deeper
    // down, and near misses) those that are top-level members.
    {
        std::vector<std::string> names;
        const auto collect = [&](const rapidjson::Value& v, auto& self, unsigned depth) -> void {
            if (names.size() >= 40 || depth > 3)
                return;
            if (v.IsString()) {
                names.emplace_back(v.GetString(), v.GetStringLength());
            } else if (v.IsObject()) {
                for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                    const std::string name(it->name.GetString(), it->name.GetStringLength());
                    names.push_back(name);
                    names.push_back(name + "\"");
                    if (!name.empty())
                        names.push_back(name.substr(1));
                    self(it->value, self, depth + 1);
                }
            } else if (v.IsArray()) {
                for (const auto& e : v.GetArray())
                    self(e, self, depth + 1);
            }
        };
        collect(doc, collect, 0);
        std::vector<std::string> valid;
        for (std::string& n : names) {
            try {
                sornex::text::json::dumps(rapidjson::Value(rapidjson::StringRef(n.data(), n.size())));
                valid.push_back(std::move(n));
            } catch (const sornex::Error&) {
                // a name cut inside a character
            }
        }
        const crawl::MemberNames looked(valid);
        std::vector<bool> found;
        const std::optional<crawl::Outline> outline = crawl::outline(input, looked, found);
        const bool container = doc.IsArray() || doc.IsObject();
        check(outline.has_value() == (container && input == compact), "the outline misjudges the text");
        check(crawl::outline(input).has_value() == outline.has_value(), "the two outlines differ");
        if (outline) {
            check(outline->object == doc.IsObject(), "the outline takes an array for an object or back");
            check(outline->count == (doc.IsObject() ? doc.MemberCount() : doc.Size()), "the outline miscounts");
            for (size_t k = 0; k < valid.size(); ++k) {
                const rapidjson::Value name(rapidjson::StringRef(valid[k].data(), valid[k].size()));
                check(found[k] == (doc.IsObject() && doc.FindMember(name) != doc.MemberEnd()),
                      "the outline finds a member that is not there, or misses one");
            }
            if (doc.IsArray() && !doc.Empty()) {
                check(std::string(outline->first) == sornex::text::json::dumps(doc[0]),
                      "the outline's first element is wrong");
                rapidjson::Document rest;
                rest.CopyFrom(doc, rest.GetAllocator());
                rest.Erase(rest.Begin());
                check(crawl::without_first_element(input, *outline) == sornex::text::json::dumps(rest),
                      "the text without the outlined first element is wrong");
            }
        }
    }

    // Edits at the ends of the compact text give the compact text of the edited value.
    if (doc.IsArray() && !doc.Empty()) {
        rapidjson::Document edited;
        edited.CopyFrom(doc, edited.GetAllocator());
        const std::optional<std::string> shorter = crawl::without_first_element(compact, edited[0]);
        rapidjson::Value first(edited[0], edited.GetAllocator());
        edited.Erase(edited.Begin());
        check(shorter && *shorter == sornex::text::json::dumps(edited), "the text without the first element is wrong");
        std::string longer = *shorter;
        crawl::append_element(longer, first);
        edited.PushBack(first, edited.GetAllocator());
        check(longer == sornex::text::json::dumps(edited), "the text with an element appended is wrong");
    }
    if (doc.IsObject() && doc.MemberCount() > 0) {
        rapidjson::Document edited;
        edited.CopyFrom(doc, edited.GetAllocator());
        const auto& m = *edited.MemberBegin();
        rapidjson::Value name(m.name, edited.GetAllocator());
        rapidjson::Value value(m.value, edited.GetAllocator());
        std::string longer = compact;
        crawl::append_member(longer, name, value);
        edited.AddMember(name, value, edited.GetAllocator());
        check(longer == sornex::text::json::dumps(edited), "the text with a member appended is wrong");
    }
    return 0;
}
