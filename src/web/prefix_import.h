// Fetching a prefix list for the network page's import.
//
// The list is read from an http or https URL on the operator's word, so
// the fetch must not become a way into the node's own surroundings: every
// connection (the first one and each redirect hop, which this loop follows
// itself) is checked against the address it actually goes to, and only a
// public unicast address (netutil/addr_class.h) is connected to. The
// whole exchange takes at most `timeout`; the body is read line by line,
// at most one line (64 KiB) held at a time, and the reading stops at
// `maxBytes` of body or `maxPrefixes` taken prefixes. What stopped a
// reading early is reported, so the operator learns what was taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace torvane::web {

inline constexpr size_t kImportMaxLineBytes = 64 * 1024;

struct PrefixImportLimits {
  std::chrono::milliseconds timeout{10000};
  size_t maxBytes = 4 * 1024 * 1024;
  size_t maxPrefixes = 100000;
  int maxRedirects = 10;
  // Literal addresses ("127.0.0.1") that are reached although they are
  // loopback or private. Only for tests that serve a list on loopback;
  // empty in a running node unless TORVANE_TEST_IMPORT_ALLOW names them.
  std::vector<std::string> testAllowedAddresses;
};

// The limits of a running node: the defaults, with the test allow-list
// read once from the environment variable TORVANE_TEST_IMPORT_ALLOW
// (comma-separated addresses; meant for the browser tests only).
const PrefixImportLimits& NodeImportLimits();

// Whether a connection to this address is allowed: a public unicast
// address, or one named in the allow-list.
bool importAddressAllowed(const sockaddr* addr, const std::vector<std::string>& allowed);

struct PrefixFetch {
  enum class Outcome {
    Complete,   // the body was read to its end
    Truncated,  // reading stopped early; see `stop`
    Refused,    // nothing fetched: scheme, address or redirects refused
    Failed,     // the request failed before an answer
    BadStatus,  // an answer other than 200
  };
  enum class Stop { None, SizeCap, CountCap, LongLine, ReadError };
  Outcome outcome = Outcome::Complete;
  Stop stop = Stop::None;
  long status = 0;
  std::string error;  // for the log: why the fetch failed or was refused
};

// Fetches `url` and hands each line (without its line ending) to `onLine`,
// which answers whether the line was taken as a prefix; taken lines count
// towards maxPrefixes.
PrefixFetch FetchPrefixList(const std::string& url, const PrefixImportLimits& limits,
                            const std::function<bool(std::string_view line)>& onLine);

}  // namespace torvane::web
