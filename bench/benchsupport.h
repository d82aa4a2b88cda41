#pragma once
// Small helpers shared by the benchmark programs.

#include <cstdlib>
#include <fstream>
#include <string>

// A memory figure of this process from /proc/self/status in KiB (key "VmRSS", "VmHWM", ...); -1
// when it is not there.
inline long status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}
