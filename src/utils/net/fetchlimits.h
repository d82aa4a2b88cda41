#pragma once
// The limits both page fetchers apply unless told otherwise, written once: the window's
// (net/pagefetch) and the web task's (net/webfetch), and what the crawl core and the harvester
// state and record of them.

#include <cstddef>

namespace sornex::net {

// Seconds to wait for a connection, and then for every piece of data.
constexpr int default_wait_seconds = 10;
// Bytes of a decompressed page body that a web task reads; the rest is cut off.
constexpr std::size_t default_max_body_bytes = 10u << 20;

} // namespace sornex::net
