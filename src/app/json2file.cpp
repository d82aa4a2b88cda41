// Whole-file JSON reading and writing for the settings file; confighelp builds on it.

#include "app/json2file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "utils/base/trace.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace json2file {
namespace {

#ifdef _WIN32
constexpr std::string_view kEol = "\r\n";
#else
constexpr std::string_view kEol = "\n";
#endif

struct FileCloser
{
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Paths are UTF-8 text; on Windows the C library wants them as wide characters.
std::FILE* open_file(const std::string& filename, bool write)
{
#ifdef _WIN32
    return _wfopen(std::filesystem::u8path(filename).c_str(), write ? L"wb" : L"rb");
#else
    return std::fopen(filename.c_str(), write ? "wb" : "rb");
#endif
}

[[noreturn]] void fail(const char* doing, const std::string& filename, int error)
{
    throw sornex::Error(sornex::format("cannot {} {}: {}", doing, filename, std::strerror(error)));
}

} // namespace

rapidjson::Document file2json(const std::string& filename)
{
    errno = 0;
    const File file(open_file(filename, false));
    if (!file)
        fail("read", filename, errno);
    std::string text;
    char buf[65536];
    size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, file.get())) > 0)
        text.append(buf, got);
    if (std::ferror(file.get()))
        fail("read", filename, errno);
    try {
        return sornex::text::json::loads(text);
    } catch (const sornex::Error& e) {
        throw sornex::Error(sornex::format("{}: {}", filename, e.what()));
    }
}

void json2file(const std::string& filename, const rapidjson::Value& data)
{
    const std::string text = sornex::text::json::dumps_indented(data, kEol);
    errno = 0;
    // "wb" empties an existing file in place and creates a missing one, never a missing folder.
    std::FILE* file = open_file(filename, true);
    if (!file)
        fail("write", filename, errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int write_error = errno;
    if (std::fclose(file) != 0 || !written)
        fail("write", filename, written ? errno : write_error);
}

} // namespace json2file
