#pragma once
// The key-value data store: one SQLite file, table `configuration`, one row per key, values as
// JSON text. Each call opens the file, does its work and closes it again.

#include <cstddef>
#include <string>

#include <rapidjson/document.h>

namespace sornex::storage {

// Where the result of get_value came from.
enum class ReadOutcome
{
    Stored, // the stored value
    Absent, // the default: the key was never written (or the table not yet created)
    Failed  // the default: the store could not be read (locked, damaged, value not JSON)
};

// The stored value of fieldname decoded, or (on any failure, with a trace on the error stream)
// defaultvalue after a round trip through JSON text. The result is always a fresh value. Only a
// default that cannot be written as JSON makes it throw (sornex::Error). A caller that is about
// to write back a value derived from the result passes `outcome` to tell a key that does not exist
// yet from one that could not be read.
rapidjson::Document get_value(const std::string& filename, const std::string& fieldname,
                              const rapidjson::Value& defaultvalue, ReadOutcome* outcome = nullptr);
// Same, with the empty text as default.
rapidjson::Document get_value(const std::string& filename, const std::string& fieldname);

// A read that also keeps the text it decoded, for a caller that changes a long value only at its
// ends and derives the new text from the old one (the window's store, with crawl/storetext) instead
// of writing the whole value again.
struct StoredValue
{
    rapidjson::Document value; // as get_value returns it
    std::string text;          // the text decoded: the stored one, or the default's
    bool exact = false;        // text is byte for byte sornex::text::json::dumps(value)
    ReadOutcome outcome = ReadOutcome::Failed;
    std::string failure; // with the outcome Failed: why, as the trace says it
};
StoredValue get_stored(const std::string& filename, const std::string& fieldname, const rapidjson::Value& defaultvalue);

// The first half of get_stored, for a caller that can often work on the text without decoding it:
// the stored text, or (with the same traces) default_text, the text of the default value. outcome
// is Stored for a stored text even before it is known to be JSON.
struct StoredText
{
    std::string text;
    ReadOutcome outcome = ReadOutcome::Failed;
    std::string failure; // with the outcome Failed: why, as the trace says it
    // With the outcome Stored: the rows that hold the key (the text is the first one's, and a write
    // stores into each of them), and whether the value read is of SQLite's kind TEXT, as a write
    // stores it, rather than a BLOB or a number. Writing the text read back changes nothing only
    // for one TEXT row.
    std::size_t rows = 0;
    bool is_text = false;
};
StoredText get_stored_text(const std::string& filename, const std::string& fieldname, const std::string& default_text);
// The second half: decodes what get_stored_text read, as get_stored does (a stored text that is not
// JSON is traced and yields the default, with the outcome Failed).
StoredValue decode_stored(StoredText read, const std::string& fieldname, const std::string& default_text);

// Stores value under fieldname. Throws sornex::Error when the file cannot be opened, and before
// touching the file when value cannot be written as JSON (text that is not UTF-8, a number that
// is not finite; see sornex::text::json::dumps). Every other failure is traced and leaves the old value
// in place; the result then is false (true when the value was stored), for a caller whose next
// step depends on the write, and *failure (when given) says why in SQLite's words ("database or disk
// is full").
bool set_value(const std::string& filename, const std::string& fieldname, const rapidjson::Value& value,
               std::string* failure = nullptr);
// Stores text, which must be sornex::text::json::dumps() of the value to store, as set_value stores it.
bool set_text(const std::string& filename, const std::string& fieldname, const std::string& text,
              std::string* failure = nullptr);

} // namespace sornex::storage
