#include "web/prefix_import.h"

#include <cstdlib>

#include "http/client.h"
#include "netutil/addr_class.h"
#include "netutil/cidr.h"
#include "web/form.h"

namespace torvane::web {

namespace {

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Splits the body into lines as it arrives, holding at most one line.
class LineFeed {
 public:
  LineFeed(const PrefixImportLimits& limits, const std::function<bool(std::string_view)>& onLine)
      : limits_(limits), onLine_(onLine) {}

  // False stops the reading; `stop` says why.
  bool Add(std::string_view chunk) {
    for (char ch : chunk) {
      if (bytes_ >= limits_.maxBytes) return halt(PrefixFetch::Stop::SizeCap);
      ++bytes_;
      if (ch == '\n') {
        if (!line()) return false;
        continue;
      }
      // The line together with its line feed fits into 64 KiB.
      if (buf_.size() + 1 >= kImportMaxLineBytes) return halt(PrefixFetch::Stop::LongLine);
      buf_.push_back(ch);
    }
    return true;
  }
  // The last line, when the body does not end in a line feed.
  void Finish() {
    if (stop_ == PrefixFetch::Stop::None && !buf_.empty()) line();
  }
  PrefixFetch::Stop stop() const { return stop_; }

 private:
  bool line() {
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    bool taken = onLine_(buf_);
    buf_.clear();
    if (taken && ++taken_ >= limits_.maxPrefixes) return halt(PrefixFetch::Stop::CountCap);
    return true;
  }
  bool halt(PrefixFetch::Stop why) {
    stop_ = why;
    buf_.clear();
    return false;
  }

  const PrefixImportLimits& limits_;
  const std::function<bool(std::string_view)>& onLine_;
  std::string buf_;
  size_t bytes_ = 0;
  size_t taken_ = 0;
  PrefixFetch::Stop stop_ = PrefixFetch::Stop::None;
};

}  // namespace

const PrefixImportLimits& NodeImportLimits() {
  static const PrefixImportLimits limits = [] {
    PrefixImportLimits l;
    if (const char* allow = std::getenv("TORVANE_TEST_IMPORT_ALLOW")) l.testAllowedAddresses = splitAndTrim(allow);
    return l;
  }();
  return limits;
}

bool importAddressAllowed(const sockaddr* sa, const std::vector<std::string>& allowed) {
  auto addr = netutil::Addr::FromSockaddr(sa);
  if (!addr) return false;
  for (const auto& a : allowed) {
    if (auto listed = netutil::Addr::Parse(a); listed && *listed == *addr) return true;
  }
  return netutil::IsPublicUnicast(*addr);
}

PrefixFetch FetchPrefixList(const std::string& url, const PrefixImportLimits& limits,
                            const std::function<bool(std::string_view)>& onLine) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.timeout;
  http::Client client;
  PrefixFetch out;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    try {
      http::ValidateURL(current);
    } catch (const std::exception& e) {
      out.outcome = PrefixFetch::Outcome::Refused;
      out.error = e.what();
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      out.outcome = PrefixFetch::Outcome::Failed;
      out.error = "time limit reached";
      return out;
    }
    bool addressRefused = false;
    long status = 0;
    LineFeed feed(limits, onLine);
    http::Request req;
    req.URL = current;
    req.Timeout = left;
    req.AllowConnect = [&](const sockaddr* sa) {
      bool ok = importAddressAllowed(sa, limits.testAllowedAddresses);
      if (!ok) addressRefused = true;
      return ok;
    };
    req.OnStatus = [&](long s) { status = s; };
    // Only a 200 answer's body is read as the list; any other is dropped.
    req.BodySink = [&](std::string_view chunk) { return status != 200 || feed.Add(chunk); };
    http::Response resp;
    try {
      resp = client.Do(req);
    } catch (const std::exception& e) {
      if (addressRefused) {
        out.outcome = PrefixFetch::Outcome::Refused;
        out.error = e.what();
      } else if (status == 200) {
        // The list was being read: what came so far stays taken.
        out.outcome = PrefixFetch::Outcome::Truncated;
        out.stop = feed.stop() == PrefixFetch::Stop::None ? PrefixFetch::Stop::ReadError : feed.stop();
        out.status = 200;
        // A line cut off by the break is dropped: its start may read as a
        // wider prefix than the one the list holds.
        out.error = e.what();
      } else {
        out.outcome = PrefixFetch::Outcome::Failed;
        out.error = e.what();
      }
      return out;
    }
    out.status = resp.StatusCode;
    if (isRedirect(resp.StatusCode) && !resp.RedirectURL.empty()) {
      if (hop >= limits.maxRedirects) {
        out.outcome = PrefixFetch::Outcome::Refused;
        out.error = "stopped after " + std::to_string(limits.maxRedirects) + " redirects";
        return out;
      }
      current = resp.RedirectURL;
      continue;
    }
    if (resp.StatusCode != 200) {
      out.outcome = PrefixFetch::Outcome::BadStatus;
      return out;
    }
    feed.Finish();
    return out;
  }
}

}  // namespace torvane::web
