// Middleware of the API server's router: panic recovery, request log,
// CORS, and the access and query checks of the "/api/v1" group.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class APIKeyStore;
class UserStorer;
}  // namespace torvane::storage
namespace torvane::web {
class Sessions;
}

namespace torvane::api::middleware {

// Any exception escaping a later handler: logs "Panic recovered" (error,
// path, method) and answers 500 {"error":"Internal server error"}.
http::HandlerFunc Recovery(logging::Logger logger);
// One "HTTP request" line per request after the chain ran.
http::HandlerFunc Logger(logging::Logger logger);
// The CORS headers on every answer; OPTIONS is answered 204 at once.
http::HandlerFunc corsMiddleware();

// The policy of an answer that is no console page: nothing may load from
// it, and no page may frame it.
inline constexpr char kAPIContentSecurityPolicy[] = "default-src 'none'; frame-ancestors 'none'";
// Headers every answer carries, set before any handler runs so that
// errors, redirects and the router's not-found answer have them too: no
// framing by any page (X-Frame-Options and the policy's frame-ancestors;
// a framed console lets another page steer its buttons), no content-type
// sniffing, and no address of a page in the Referer sent to other sites.
// The console replaces the policy with its pages' own.
http::HandlerFunc SecurityHeaders();
// The headers SecurityHeaders sets, also given to the transport for the
// answers it makes itself (its refusals), which no middleware sees.
const std::vector<std::pair<std::string, std::string>>& HardeningHeaders();

// Records a key's last use off the request's path, on one worker with a
// bounded queue (a full queue drops the update: the time is advisory). A
// key already waiting in the queue is not queued again, nor one written in
// the same wall second: the stored time has whole seconds, so the write
// would set the same time, and every write makes the readers of the file
// read its pages anew.
class KeyUseRecorder {
 public:
  static constexpr size_t kMaxWrittenKeys = 10000;
  KeyUseRecorder(storage::APIKeyStore* store, logging::Logger logger, size_t maxQueued = 1024,
                 base::Clock& clock = base::SystemClock::Instance());
  ~KeyUseRecorder();
  void Record(const std::string& keyID) ABSL_LOCKS_EXCLUDED(mu_);
  // Finishes queued updates and ends the worker; later records are dropped.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void run(std::stop_token stop) ABSL_LOCKS_EXCLUDED(mu_);

  storage::APIKeyStore* store_;
  logging::Logger logger_;
  size_t maxQueued_;
  base::Mutex mu_;
  std::condition_variable_any cv_;  // waited on with mu_
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mu_);
  std::unordered_set<std::string> queued_ ABSL_GUARDED_BY(mu_);
  // The wall second of each key's last write (at most kMaxWrittenKeys).
  std::unordered_map<std::string, int64_t> writtenSecond_ ABSL_GUARDED_BY(mu_);
  base::Clock& clock_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::jthread worker_;
};

// Checks of one key text run one at a time: a burst of requests with a key
// not yet proven costs one bcrypt, and the others find it proven.
class SameKeyGate {
 public:
  class Held {
   public:
    ~Held();
    Held(Held&&) = delete;

   private:
    friend class SameKeyGate;
    struct Slot {
      // Held for a whole check, from Enter to the end of Held, so no scope
      // the analysis follows; guards no member.
      base::Mutex m;
      size_t users = 0;  // guarded by the gate's mu_
    };
    Held(SameKeyGate& gate, std::string digest, std::shared_ptr<Slot> slot)
        : gate_(gate), digest_(std::move(digest)), slot_(std::move(slot)) {}
    SameKeyGate& gate_;
    std::string digest_;
    std::shared_ptr<Slot> slot_;
  };
  // Blocks while another check of that digest runs.
  std::unique_ptr<Held> Enter(const std::string& digest) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Held::Slot>> slots_ ABSL_GUARDED_BY(mu_);
};

// Bounds, per client (netutil::ClientKey of the address), the key checks that the verified-key cache
// cannot answer: each costs a database lookup and, for a known prefix, a
// bcrypt comparison. After Failures failed checks within Window of the
// first of them, further such checks from that address are refused (429)
// without the database or bcrypt until the window ends; a proven key that
// is cached still passes. A check counts as failed from its start until it
// succeeds, so parallel requests cannot pass the bound either. At most
// MaxAddresses are told apart; past that, new addresses share one count.
class KeyCheckThrottle {
 public:
  struct Limits {
    size_t Failures = 10;
    base::Duration Window = std::chrono::minutes(1);
    size_t MaxAddresses = 10000;
  };
  KeyCheckThrottle(base::Clock& clock, Limits limits);
  explicit KeyCheckThrottle(base::Clock& clock) : KeyCheckThrottle(clock, Limits{}) {}

  // Starts a check for that client; false when the client is throttled,
  // with retryAfter set to the rest of its window.
  bool Begin(const std::string& addr, base::Duration& retryAfter) ABSL_LOCKS_EXCLUDED(mu_);
  // The check begun for that address succeeded and no longer counts.
  void Succeeded(const std::string& addr) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    size_t count = 0;
    base::SteadyTime start{};
  };
  Entry& entryForLocked(const std::string& addr, base::SteadyTime now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  base::Clock& clock_;
  Limits limits_;
  base::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  Entry overflow_ ABSL_GUARDED_BY(mu_);
};

// The access check of "/api/v1": a bearer API key, else (when sessions is
// given) the console's session cookie; refusals answer 401, a caller whose
// role is neither admin nor operator may only GET (403 otherwise). A call
// admitted by cookie that changes something must send a JSON body type, so
// a cross-site form cannot make it (415 otherwise). A proven key is
// remembered by the key store (storage::APIKeyStore), so only its first
// use costs bcrypt; key checks the store cannot answer from memory run one
// at a time per key text (SameKeyGate) and are bounded per client address
// (KeyCheckThrottle, 429 past the bound). A key acts for its owner in
// users, read on every request (remembered keys included): a key of an
// account disabled or removed is refused (401), and a key's role is at most
// its owner's; without a user store no key passes.
http::HandlerFunc APIAccessAuth(storage::APIKeyStore* keys, storage::UserStorer* users, const web::Sessions* sessions,
                                KeyUseRecorder* uses, base::Clock& clock);

// The query parameters of a route, checked against what the REST document
// (the executable's own copy) says each takes: one of its enum values, an
// integer or number within its bounds, true or false, an RFC 3339
// date-time. A value that is none is answered 400 naming the parameter and
// what it takes; an empty value counts as none given.
http::HandlerFunc QueryCheck();

}  // namespace torvane::api::middleware
