/*
 * Routes console lines and tracebacks through replaceable sinks, with standard output and standard
 * error as fallbacks. One mutex guards both sinks and every write, so lines never interleave or
 * reach a sink being replaced. A sink must not print through these functions itself, since the
 * mutex is not recursive.
 */
#include "utils/base/trace.h"

#include <cstdio>
#include <mutex>

namespace sornex {
namespace {
std::mutex& console_mutex()
{
    static std::mutex m;
    return m;
}

Sink& line_sink()
{
    static Sink sink;
    return sink;
}

Sink& trace_sink()
{
    static Sink sink;
    return sink;
}

void write_line(std::FILE* stream, std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
} // namespace

void set_line_sink(Sink sink)
{
    std::lock_guard<std::mutex> guard(console_mutex());
    line_sink() = std::move(sink);
}

Sink stream_sink(std::FILE* stream)
{
    return [stream](std::string_view line) { write_line(stream, line); };
}

void set_trace_sink(Sink sink)
{
    std::lock_guard<std::mutex> guard(console_mutex());
    trace_sink() = std::move(sink);
}

void print_line(std::string_view line)
{
    std::lock_guard<std::mutex> guard(console_mutex());
    if (line_sink())
        line_sink()(line);
    else
        write_line(stdout, line);
}

void print_trace(std::string_view where, std::string_view what)
{
    // The text is built before locking, so only the write holds the mutex.
    std::string text = "Traceback: ";
    text.append(where);
    text.append(": ");
    text.append(what);
    std::lock_guard<std::mutex> guard(console_mutex());
    if (trace_sink())
        trace_sink()(text);
    else
        write_line(stderr, text);
}

void print_trace(std::string_view where, const std::exception& e)
{
    print_trace(where, std::string_view(e.what()));
}

// Fills each {} with the next argument in turn: format("{} of {}", {"3","5"}) gives "3 of 5". Once
// the arguments run out, the rest stays as written, so format("{} {}", {"a"}) gives "a {}"; extra
// arguments are ignored.
std::string format(std::string_view tmpl, const std::vector<std::string>& args)
{
    std::string out;
    out.reserve(tmpl.size() + 32);
    size_t next = 0;
    size_t pos = 0;
    while (pos < tmpl.size()) {
        const size_t hit = tmpl.find("{}", pos);
        if (hit == std::string_view::npos || next >= args.size()) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, hit - pos));
        out.append(args[next++]);
        pos = hit + 2;
    }
    return out;
}

// Quotes each item without escaping: {"a","b"} gives ['a', 'b'], and an empty list gives [].
std::string list_repr(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out.append(", ");
        out.push_back('\'');
        out.append(items[i]);
        out.push_back('\'');
    }
    out.push_back(']');
    return out;
}

} // namespace sornex
