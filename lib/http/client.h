// HTTP client over libcurl.
//
// One request at a time per Do call (Client is safe to share between
// threads). Every request has an optional whole-exchange time-out and can be
// cancelled through a std::stop_token: the transfer is aborted at once, not
// at the next progress tick. Only http and https URLs are used; https is
// verified against the system's root certificates (or a request's own CA
// file). Redirects are not followed unless the request asks for it.
//
// Errors:
// - RequestError: the request could not be built (the URL does not read as
//   an absolute http or https URL with a host, or a header is malformed).
// - base::Error: the exchange failed (refused, unreachable, TLS, time-out,
//   cancelled, body too large). The text names the method and the URL
//   before the cause: `Post "http://host/x": <cause>`.
// An error text names a URL in its shown form (base::RedactURL: no
// user-info, no query values), since such texts end up in logs.
// An answer with any status code is a Response, not an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct sockaddr;

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

class RequestError : public base::Error {
 public:
  using base::Error::Error;
};

// The cause text of an exchange aborted through its stop token.
inline constexpr char kCanceledText[] = "context canceled";

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
  // Whole exchange, from connect to the last body byte; 0 means none.
  std::chrono::milliseconds Timeout{0};
  bool FollowRedirects = false;
  // Up to this many redirects when FollowRedirects is on.
  long MaxRedirects = 10;
  // Read and drop the answer's body instead of keeping it.
  bool DiscardBody = false;
  // A longer kept body fails the exchange; 0 means no limit.
  size_t MaxBodyBytes = 64 << 20;
  // When set, the body goes here chunk by chunk instead of into
  // Response::Body; returning false aborts the exchange.
  std::function<bool(std::string_view)> BodySink;
  // When set, each connection the exchange would open is first offered
  // here with the peer's resolved address (and port); false refuses it and
  // the exchange fails. No proxy is used then, so the address checked is
  // the one connected to.
  std::function<bool(const sockaddr* addr)> AllowConnect;
  // Addresses to use for a host instead of looking its name up, as
  // "host:port:address[,address]" (IPv6 addresses in brackets): a caller
  // that checked where a name leads connects to what it checked, with no
  // second lookup.
  std::vector<std::string> Resolve;
  // When set, https is verified against the certificates in this PEM file
  // instead of the system's roots.
  std::string CAFile;
  // Called with the status code when an answer's header block ends (with
  // redirects not followed: before its body reaches BodySink).
  std::function<void(long status)> OnStatus;
};

struct Response {
  long StatusCode = 0;
  // Headers of the final answer, names as sent.
  Headers Header;
  std::string Body;
  // Where a redirect answer points, as an absolute URL (empty otherwise);
  // set when redirects are not followed.
  std::string RedirectURL;

  // First header of that name (ASCII case-insensitive), or empty.
  std::string Get(std::string_view name) const;
};

// Checks that a URL is an absolute http or https URL with a host, written
// with "//" after the scheme. Throws RequestError with the reason when it is
// not.
void ValidateURL(std::string_view url);

// Where a URL leads as the client reads it: the host (an IPv4 address in
// any form the client takes, such as 2852039166 or 0xa9fea9fe, in dotted
// decimal; an IPv6 address without brackets and zone) and the port (the
// scheme's when none is written). Throws RequestError as ValidateURL.
struct URLTarget {
  std::string Host;
  int Port = 0;
};
URLTarget TargetOf(std::string_view url);

class Client {
 public:
  Client();

  // Runs the exchange; see the error rules above.
  Response Do(const Request& req, std::stop_token stop = {}) const;

  // Shorthands.
  Response Get(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop = {}) const;
  Response Post(const std::string& url, std::string contentType, std::string body, std::chrono::milliseconds timeout,
                std::stop_token stop = {}) const;
};

}  // namespace http
