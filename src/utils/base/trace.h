#pragma once
// Console output and the one error type of the utility modules.
//
// Every utility reports a failure by throwing sornex::Error (or letting a std::exception from
// the standard library pass); callers that must not fail catch it and hand it to print_trace.
// Console lines from every thread (the window runs 20 workers, the harvester up to 1,000) go
// through print_line so that lines never interleave.

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sornex {

class Error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Writes one line (a line feed is added) to standard output and flushes it.
void print_line(std::string_view line);

// Where console lines and traces go. The desktop program keeps standard output and the error
// stream; another host program installs its own sinks once, before any thread starts. A sink is
// called with the console lock held and gets the line without its line feed.
using Sink = std::function<void(std::string_view line)>;
void set_line_sink(Sink sink);  // empty: standard output again
void set_trace_sink(Sink sink); // empty: the error stream again
// A sink that writes each line to stream, with a line feed, and flushes it (as the default sinks do).
Sink stream_sink(std::FILE* stream);

// Writes a failure's trace to the error stream: where it was caught and what it said.
void print_trace(std::string_view where, std::string_view what);
void print_trace(std::string_view where, const std::exception& e);

// Replaces each "{}" of tmpl, left to right, by the next argument; no escaping.
std::string format(std::string_view tmpl, const std::vector<std::string>& args);

template <typename... Args> std::string format(std::string_view tmpl, const Args&... args)
{
    return format(tmpl, std::vector<std::string>{std::string(args)...});
}

// A list written the way console lines show lists: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items);

} // namespace sornex
