/*
 * Wraps the rest of the handler chain with failure handling, a request log and response headers.
 * Each function returns a handler that works around c.Next(): headers are set before it, the log
 * line is written after it, and Recovery catches what is thrown out of it. Their order of
 * registration therefore decides what each one covers.
 */
#include <chrono>

#include "api/middleware/middleware.h"

namespace torvane::api::middleware {

http::HandlerFunc Recovery(logging::Logger logger) {
  return [logger](http::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      // The exception's text goes to the log only; the client gets a fixed message.
      logger.Error("Panic recovered", {logging::String("error", e.what()), logging::String("path", c.Path()),
                                       logging::String("method", c.Method())});
      c.AbortWithError(500, "Internal server error");
    } catch (...) {
      logger.Error("Panic recovered", {logging::String("error", "unknown exception"), logging::String("path", c.Path()),
                                       logging::String("method", c.Method())});
      c.AbortWithError(500, "Internal server error");
    }
  };
}

http::HandlerFunc Logger(logging::Logger logger) {
  return [logger](http::Context& c) {
    auto start = std::chrono::steady_clock::now();
    // Path and query are copied before the chain runs, so the line shows them as they arrived.
    std::string path = c.Path();
    std::string query = c.RawQuery();
    c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    int status = c.StatusCode();
    // 200 and 302 log as Info, 404 as Warn, 500 as Error.
    logging::Level level = status > 499   ? logging::Level::Error
                           : status < 400 ? logging::Level::Info
                                          : logging::Level::Warn;
    // Leaves before the fields are built when the level is off.
    if (!logger.Enabled(level)) return;
    std::vector<logging::Field> fields{
        logging::Int("status", status),
        logging::String("method", c.Method()),
        logging::String("path", path),
        logging::String("query", query),
        logging::String("ip", c.ClientIP()),
        logging::Duration("latency", latency),
        logging::Int("size", static_cast<int64_t>(c.BodySize())),
    };
    if (!c.Errors().empty()) {
      std::string all;
      for (const auto& e : c.Errors()) {
        if (!all.empty()) all += "\n";
        all += e;
      }
      fields.push_back(logging::String("error", all));
    }
    logger.Log(level, "HTTP request", fields);
  };
}

const std::vector<std::pair<std::string, std::string>>& HardeningHeaders() {
  // Built on the first call and then shared, so the returned reference stays valid for callers.
  static const std::vector<std::pair<std::string, std::string>> kHeaders{
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", kAPIContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
  return kHeaders;
}

http::HandlerFunc SecurityHeaders() {
  return [](http::Context& c) {
    // Set before Next, so a later handler can still replace a value.
    for (const auto& [name, value] : HardeningHeaders()) c.Header(name, value);
    c.Next();
  };
}

http::HandlerFunc corsMiddleware() {
  return [](http::Context& c) {
    c.Header("Access-Control-Allow-Origin", "*");
    c.Header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    c.Header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // The headers above are already set, so a preflight answer carries them. Handlers registered
    // after this one, such as an access check, do not see OPTIONS requests; browsers send
    // preflights without credentials.
    if (c.Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace torvane::api::middleware
