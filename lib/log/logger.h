// Structured logger: levels, typed fields, child loggers, caller annotation,
// and two encodings (one JSON object per line, or a tab-separated console
// line). A Logger is a cheap value; copies share one output.
//
//   logger.Info("Attack detected", {logging::String("target_ip", ip),
//                                   logging::Int("pps", pps)});
//   auto log = logger.Component("mesh");   // adds component=mesh
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace logging {

enum class Level { Debug = -1, Info = 0, Warn = 1, Error = 2, Fatal = 5 };

// "debug", "warn" and "error" give those levels; any other text gives info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

struct Field {
  using Value =
      std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, nlohmann::ordered_json>;
  std::string key;
  Value value;
};

inline Field String(std::string key, std::string_view v) { return {std::move(key), std::string(v)}; }
inline Field Int(std::string key, int64_t v) { return {std::move(key), v}; }
inline Field Uint(std::string key, uint64_t v) { return {std::move(key), v}; }
inline Field Float(std::string key, double v) { return {std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return {std::move(key), v}; }
inline Field Duration(std::string key, std::chrono::nanoseconds v) { return {std::move(key), v}; }
template <class Rep, class Period>
Field Duration(std::string key, std::chrono::duration<Rep, Period> v) {
  return {std::move(key), std::chrono::duration_cast<std::chrono::nanoseconds>(v)};
}
// Any JSON value (lists, objects).
inline Field Any(std::string key, nlohmann::ordered_json v) { return {std::move(key), std::move(v)}; }
// The "error" field with an exception's text.
Field Err(const std::exception& e);
inline Field Err(std::string_view text) { return {"error", std::string(text)}; }

// A message text plus the place that logged it.
struct Msg {
  // The place that logged, filled in by the compiler at the call site.
  // (__builtin_FILE/__builtin_LINE rather than std::source_location, which
  // clang 14 with libstdc++ 12 lacks; the fuzz builds use clang.)
  struct Location {
    const char* file;
    unsigned line;
    const char* file_name() const { return file; }
    unsigned line_number() const { return line; }
  };
  Msg(const char* text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(text), loc{file, line} {}
  Msg(std::string_view text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(text), loc{file, line} {}
  Msg(const std::string& text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(text), loc{file, line} {}
  std::string_view text;
  Location loc;
};

struct Options {
  Level level = Level::Info;
  // Exactly "json" selects the JSON encoding; any other text the console one.
  std::string format = "json";
  // Appended to, created 0644; empty or unopenable means standard output.
  std::string file;
};

class Sink;

class Logger {
 public:
  // A logger that writes to standard output at info level, JSON encoding.
  Logger();
  explicit Logger(const Options& options);
  // For tests: every encoded line (with its trailing newline) goes to `write`;
  // `now` replaces the wall clock.
  Logger(const Options& options, std::function<void(std::string_view)> write,
         std::function<std::chrono::system_clock::time_point()> now = nullptr);
  // Drops everything.
  static Logger Nop();

  Logger With(std::initializer_list<Field> fields) const;
  Logger With(std::vector<Field> fields) const;
  Logger Component(std::string_view name) const { return With({String("component", name)}); }

  bool Enabled(Level level) const;
  Level GetLevel() const;

  void Debug(Msg msg, std::initializer_list<Field> fields = {}) const { log(Level::Debug, msg, fields); }
  void Info(Msg msg, std::initializer_list<Field> fields = {}) const { log(Level::Info, msg, fields); }
  void Warn(Msg msg, std::initializer_list<Field> fields = {}) const { log(Level::Warn, msg, fields); }
  void Error(Msg msg, std::initializer_list<Field> fields = {}) const { log(Level::Error, msg, fields); }
  // Writes the entry, flushes, and ends the process with status 1.
  [[noreturn]] void Fatal(Msg msg, std::initializer_list<Field> fields = {}) const;
  void Log(Level level, Msg msg, const std::vector<Field>& fields) const;

  void Sync() const;

 private:
  void log(Level level, const Msg& msg, std::initializer_list<Field> fields) const;
  void write(Level level, const Msg& msg, const Field* fields, size_t n) const;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const std::vector<Field>> context_;
};

// Runs `fn`; when it throws, logs `msg` at `level` with `fields` and the
// error, and returns false. For work whose failure must be seen but must not
// stop the caller: a background cycle, a best-effort step, a row skipped.
//
//   logging::CarryOn(logger_, Level::Warn, "Failed to save scrub rule",
//                    [&] { store.Save(rule); }, {logging::String("rule", name)});
template <class F>
bool CarryOn(const Logger& logger, Level level, Msg msg, F&& fn, std::initializer_list<Field> fields = {});

// Like CarryOn for a function with a result: its value, or `fallback` after
// the failure was logged.
template <class T, class F>
T CarryOnOr(const Logger& logger, Level level, Msg msg, T fallback, F&& fn, std::initializer_list<Field> fields = {});

namespace detail {
void logCarriedFailure(const Logger& logger, Level level, const Msg& msg, std::initializer_list<Field> fields,
                       std::string_view error);
}  // namespace detail

template <class F>
bool CarryOn(const Logger& logger, Level level, Msg msg, F&& fn, std::initializer_list<Field> fields) {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::exception& e) {
    detail::logCarriedFailure(logger, level, msg, fields, e.what());
  } catch (...) {
    detail::logCarriedFailure(logger, level, msg, fields, "unknown error");
  }
  return false;
}

template <class T, class F>
T CarryOnOr(const Logger& logger, Level level, Msg msg, T fallback, F&& fn, std::initializer_list<Field> fields) {
  try {
    return std::forward<F>(fn)();
  } catch (const std::exception& e) {
    detail::logCarriedFailure(logger, level, msg, fields, e.what());
  } catch (...) {
    detail::logCarriedFailure(logger, level, msg, fields, "unknown error");
  }
  return fallback;
}

}  // namespace logging
