// Host and port texts, and a TCP dial bounded by a deadline.
//
// SplitHostPort reads "host:port" and "[host]:port"; an IPv6 host must be
// in brackets, because its own colons leave no way to tell where the port
// begins. A bracket anywhere else, or a second colon outside the brackets,
// makes the text no address. JoinHostPort is the inverse.
//
// DialTCP blocks the calling thread until a connection is up, every address
// of the host failed, or the deadline passed; it holds no lock and spawns
// nothing. The socket it returns is the caller's to close.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct HostPort {
  std::string host;  // without brackets; may be empty (":2055")
  std::string port;  // as written: a number or a service name
};

// Whether "host:" (an empty port) is an address.
enum class EmptyPort { Allowed, Refused };

// The host and port of `addr`, or nullopt. When `why` is given it receives
// the reason of a failure: "missing port in address", "missing ']' in
// address", "too many colons in address" or "unexpected '[' or ']' in
// address".
std::optional<HostPort> SplitHostPort(std::string_view addr, EmptyPort empty = EmptyPort::Allowed,
                                      std::string* why = nullptr);

// "host:port", with an IPv6 host (one holding ':') in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Resolves `host` and connects to its addresses in turn until one answers,
// all within `deadline`. Returns the connected socket, non-blocking and
// close-on-exec. Throws base::Error: "lookup HOST: <resolver text>" when
// the name does not resolve, else the last address's failure ("i/o
// timeout" once the deadline passed, or the system's text such as
// "connection refused"), with its errno.
int DialTCP(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline);

}  // namespace base
