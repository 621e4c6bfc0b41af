// Middleware of the API server's router: panic recovery, request log,
// CORS, and the access check of the "/api/v1" group.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "http/router.h"
#include "log/logger.h"

namespace torvane::storage {
class APIKeyStore;
}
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

// Records a key's last use off the request's path, on one worker with a
// bounded queue (a full queue drops the update: the time is advisory).
class KeyUseRecorder {
 public:
  KeyUseRecorder(storage::APIKeyStore* store, logging::Logger logger, size_t maxQueued = 1024);
  ~KeyUseRecorder();
  void Record(const std::string& keyID);
  // Finishes queued updates and ends the worker; later records are dropped.
  void Stop();

 private:
  void run(std::stop_token stop);

  storage::APIKeyStore* store_;
  logging::Logger logger_;
  size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  bool stopped_ = false;
  std::jthread worker_;
};

// The access check of "/api/v1": a bearer API key, else (when sessions is
// given) the console's session cookie; refusals answer 401, a caller whose
// role is neither admin nor operator may only GET (403 otherwise). A call
// admitted by cookie that changes something must send a JSON body type, so
// a cross-site form cannot make it (415 otherwise).
http::HandlerFunc APIAccessAuth(storage::APIKeyStore* keys, const web::Sessions* sessions, KeyUseRecorder* uses,
                                base::Clock& clock);

}  // namespace torvane::api::middleware
