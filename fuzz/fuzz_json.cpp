// The JSON reader of both stored files: whatever it accepts, the writer writes as pure ASCII in
// both layouts, and that text reads back as the same value.

#include "fuzztarget.h"

#include "utils/jsoncodec.h"
#include "utils/trace.h"

using namespace sornex_fuzz;

SORNEX_FUZZ_TARGET(json)
{
    rapidjson::Document doc;
    try {
        doc = sornex::json::loads(text_of(data, size));
    } catch (const sornex::Error&) {
        return 0;
    }
    std::string compact;
    std::string indented;
    try {
        compact = sornex::json::dumps(doc);
        indented = sornex::json::dumps_indented(doc, "\r\n");
    } catch (const sornex::Error& e) {
        fail(std::string("a value that was read cannot be written: ") + e.what());
    }
    for (const char c : compact)
        check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F, "written text is not printable ASCII");
    for (const char c : indented)
        check(static_cast<unsigned char>(c) < 0x80, "indented text is not ASCII");
    try {
        const rapidjson::Document again = sornex::json::loads(compact);
        // Equal texts, not rapidjson's ==, which looks members up by name and so cannot compare
        // objects with repeated names (valid JSON, kept as they are).
        check(sornex::json::dumps(again) == compact, "the compact text reads back as another value");
        const rapidjson::Document fromIndented = sornex::json::loads(indented);
        check(sornex::json::dumps(fromIndented) == compact, "the indented text reads back as another value");
    } catch (const sornex::Error& e) {
        fail(std::string("written text cannot be read back: ") + e.what());
    }
    return 0;
}
