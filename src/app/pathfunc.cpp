#include "app/pathfunc.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

#include "utils/base/trace.h"

namespace pathfunc {
namespace {

#if defined(_WIN32)
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

const char* env_value(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        sornex::print_trace("pathfunc.get_userdata_path", std::string("environment variable ") + name + " is not set");
    return value;
}

} // namespace

std::string join_path(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    std::string out = folder;
    out.push_back(separator);
    out += name;
    return out;
}

std::string get_userdata_path()
{
#if defined(_WIN32)
    const char* appdata = env_value("APPDATA");
    return appdata ? std::string(appdata) : std::string();
#elif defined(__APPLE__)
    const char* home = env_value("HOME");
    return home ? join_path(join_path(home, "Library"), "Preferences") : std::string();
#else
    const char* home = env_value("HOME");
    return home ? join_path(join_path(home, ".local"), "share") : std::string();
#endif
}

std::string get_modulepath()
{
#if defined(_WIN32)
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    std::filesystem::path exe(std::wstring(buf.data(), n));
    return exe.parent_path().u8string();
#elif defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    _NSGetExecutablePath(buf.data(), &size);
    return std::filesystem::canonical(buf.data()).parent_path().string();
#else
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw sornex::Error("cannot locate the executable: " + ec.message());
    return exe.parent_path().string();
#endif
}

std::string get_working_folder()
{
    return std::filesystem::current_path().string();
}

} // namespace pathfunc
