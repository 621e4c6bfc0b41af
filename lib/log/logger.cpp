#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace logging {

class Sink {
 public:
  Level level = Level::Info;
  bool json = true;
  int fd = STDOUT_FILENO;
  bool ownsFd = false;
  bool discard = false;
  // Level names are coloured only for a terminal: a file or a pipe gets
  // plain text. A test writer keeps the colours so that the encoding shows.
  bool colour = true;
  std::function<void(std::string_view)> writer;
  std::function<std::chrono::system_clock::time_point()> now;
  std::mutex mu;

  ~Sink() {
    if (ownsFd) ::close(fd);
  }

  void emit(const std::string& line) {
    if (discard) return;
    std::lock_guard lock(mu);
    if (writer) {
      writer(line);
      return;
    }
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

namespace {

using Json = nlohmann::ordered_json;

std::shared_ptr<Sink> makeSink(const Options& o) {
  auto s = std::make_shared<Sink>();
  s->level = o.level;
  s->json = o.format == "json";
  if (!o.file.empty()) {
    int fd = ::open(o.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      s->fd = fd;
      s->ownsFd = true;
    }
  }
  s->colour = ::isatty(s->fd) == 1;
  return s;
}

// "dir/file.cpp:42" from a full path.
std::string shortCaller(const Msg::Location& loc) {
  std::string_view f = loc.file_name();
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    f = prev == std::string_view::npos ? f : f.substr(prev + 1);
  }
  return std::string(f) + ":" + std::to_string(loc.line_number());
}

std::string shortestFixed(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A real number in plain decimals, the fewest digits that read back as the
// same value; the
// values JSON cannot carry become the strings "NaN", "+Inf" and "-Inf".
std::string realText(double v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  return shortestFixed(v);
}

std::string durationText(std::chrono::nanoseconds d);

const auto kDump = nlohmann::detail::error_handler_t::replace;

// The JSON text of one field value. Durations are seconds as a real number
// in the JSON encoding and duration text ("1.5s", "1m30s") in the console
// one.
std::string fieldText(const Field::Value& v, bool durationAsText) {
  struct Visitor {
    bool text;
    std::string operator()(const std::string& s) const { return Json(s).dump(-1, ' ', false, kDump); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return realText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const {
      if (text) return Json(durationText(d)).dump();
      return realText(std::chrono::duration<double>(d).count());
    }
    std::string operator()(const Json& j) const { return j.dump(-1, ' ', false, kDump); }
  };
  return std::visit(Visitor{durationAsText}, v);
}

std::string durationText(std::chrono::nanoseconds d) {
  // Kept local so lib/log does not depend on lib/base; the same text as
  // base::FormatDuration.
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  auto frac = [](uint64_t v, int prec, std::string& out) {
    std::string ds;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = int(v % 10);
      print = print || digit != 0;
      if (print) ds.insert(ds.begin(), char('0' + digit));
      v /= 10;
    }
    out = print ? "." + ds : "";
    return v;
  };
  std::string out, f;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    uint64_t w = frac(u, 3, f);
    out = std::to_string(w) + f + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    uint64_t w = frac(u, 6, f);
    out = std::to_string(w) + f + "ms";
  } else {
    uint64_t secs = frac(u, 9, f);
    out = std::to_string(secs % 60) + f + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

const char* colour(Level l) {
  switch (l) {
    case Level::Debug:
      return "\x1b[35m";
    case Level::Info:
      return "\x1b[34m";
    case Level::Warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

std::string upper(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

std::string isoLocal(std::chrono::system_clock::time_point tp) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[16];
  if (tm.tm_gmtoff == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    strftime(zone, sizeof zone, "%z", &tm);
  }
  std::snprintf(buf + n, sizeof buf - n, ".%03d%s", millis, zone);
  return buf;
}

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}

Field Err(const std::exception& e) { return {"error", std::string(e.what())}; }

namespace detail {
void logCarriedFailure(const Logger& logger, Level level, const Msg& msg, std::initializer_list<Field> fields,
                       std::string_view error) {
  std::vector<Field> all(fields);
  all.push_back(Err(error));
  logger.Log(level, msg, all);
}
}  // namespace detail

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(const Options& options)
    : sink_(makeSink(options)), context_(std::make_shared<const std::vector<Field>>()) {}

Logger::Logger(const Options& options, std::function<void(std::string_view)> write,
               std::function<std::chrono::system_clock::time_point()> now)
    : sink_(std::make_shared<Sink>()), context_(std::make_shared<const std::vector<Field>>()) {
  sink_->level = options.level;
  sink_->json = options.format == "json";
  sink_->writer = std::move(write);
  sink_->now = std::move(now);
}

Logger Logger::Nop() {
  Logger l;
  auto s = std::make_shared<Sink>();
  s->discard = true;
  s->level = Level::Fatal;
  l.sink_ = s;
  return l;
}

Logger Logger::With(std::initializer_list<Field> fields) const { return With(std::vector<Field>(fields)); }

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  auto ctx = std::make_shared<std::vector<Field>>(*context_);
  for (auto& f : fields) ctx->push_back(std::move(f));
  child.context_ = std::move(ctx);
  return child;
}

bool Logger::Enabled(Level level) const { return !sink_->discard && level >= sink_->level; }
Level Logger::GetLevel() const { return sink_->level; }

void Logger::log(Level level, const Msg& msg, std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  write(level, msg, fields.begin(), fields.size());
}

void Logger::Log(Level level, Msg msg, const std::vector<Field>& fields) const {
  if (!Enabled(level)) return;
  write(level, msg, fields.data(), fields.size());
}

void Logger::Fatal(Msg msg, std::initializer_list<Field> fields) const {
  write(Level::Fatal, msg, fields.begin(), fields.size());
  Sync();
  std::fflush(nullptr);
  ::_exit(1);
}

void Logger::Sync() const {
  if (sink_->ownsFd) ::fsync(sink_->fd);
}

void Logger::write(Level level, const Msg& msg, const Field* fields, size_t n) const {
  auto now = sink_->now ? sink_->now() : std::chrono::system_clock::now();
  std::string line;
  if (sink_->json) {
    double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
    // Fixed-order head written by hand; fields follow in order.
    line = "{\"level\":\"";
    line += LevelName(level);
    line += "\",\"ts\":";
    line += shortestFixed(ts);
    line += ",\"caller\":";
    line += Json(shortCaller(msg.loc)).dump();
    line += ",\"msg\":";
    line += Json(std::string(msg.text)).dump(-1, ' ', false, kDump);
    auto add = [&](const Field& f) {
      line += ',';
      line += Json(f.key).dump(-1, ' ', false, kDump);
      line += ':';
      line += fieldText(f.value, false);
    };
    for (const auto& f : *context_) add(f);
    for (size_t i = 0; i < n; ++i) add(fields[i]);
    line += "}\n";
  } else {
    line = isoLocal(now);
    line += '\t';
    if (sink_->colour) line += colour(level);
    line += upper(LevelName(level));
    if (sink_->colour) line += "\x1b[0m";
    line += '\t';
    line += shortCaller(msg.loc);
    line += '\t';
    line += msg.text;
    if (!context_->empty() || n > 0) {
      // One JSON object, members separated by ", " and keys by ": ".
      line += "\t{";
      bool first = true;
      auto add = [&](const Field& f) {
        if (!first) line += ", ";
        first = false;
        line += Json(f.key).dump(-1, ' ', false, kDump);
        line += ": ";
        line += fieldText(f.value, true);
      };
      for (const auto& f : *context_) add(f);
      for (size_t i = 0; i < n; ++i) add(fields[i]);
      line += '}';
    }
    line += '\n';
  }
  sink_->emit(line);
}

}  // namespace logging
