#pragma once
// The fuzz targets are plain functions registered by name. Built with SORNEX_LIBFUZZER (scripts/fuzz,
// clang's libFuzzer), each target file is a fuzzing program of its own and a failed check aborts,
// so that libFuzzer keeps the input; built without it, all targets live in one program that
// replays the stored inputs (tests/test_fuzzregressions.cpp), and a failed check throws.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sornex_fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

inline std::map<std::string, Target>& targets()
{
    static std::map<std::string, Target> all;
    return all;
}

struct Registration
{
    Registration(const char* name, Target target) { targets()[name] = target; }
};

class CheckFailed : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& what)
{
#ifdef SORNEX_LIBFUZZER
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
#else
    throw CheckFailed(what);
#endif
}

inline void check(bool ok, const char* what)
{
    if (!ok)
        fail(what);
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

} // namespace sornex_fuzz

#ifdef SORNEX_LIBFUZZER
#define SORNEX_FUZZ_TARGET(name)                                                                                       \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size);                                                \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)                                  \
    {                                                                                                                  \
        return fuzz_##name(data, size);                                                                                \
    }                                                                                                                  \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define SORNEX_FUZZ_TARGET(name)                                                                                       \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size);                                                \
    static const sornex_fuzz::Registration registration_##name(#name, &fuzz_##name);                                   \
    static int fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
