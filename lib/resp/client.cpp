/*
 * Runs Redis commands on pooled hiredis connections, and supplies the dialling and SIGPIPE
 * handling that subscriptions share. The public calls build an argument list and go through
 * Command, which acquires a connection, has exchange send the request and read the reply, copies
 * that reply into a Reply and releases the connection. The pool state (idle_, open_, closed_) is
 * guarded by mu_, while wakeMu_ and freed_ only put callers to sleep when the pool is full. Where
 * both mutexes are held, wakeMu_ is taken first, so nothing may call wake while holding mu_.
 */
#include "resp/client.h"

#include <hiredis/hiredis.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "resp/reply_framer.h"
#include "resp/subscription.h"

namespace resp {
namespace {

// Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
timeval toTimeval(Duration d) {
  // A zero timeval on a socket means no time-out at all, so zero and negative durations are raised
  // to 1 ms.
  if (d < Duration(1)) d = Duration(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string lowerFirst(std::string text) {
  // Only a capital followed by a non-capital is lowered: "Connection refused" becomes "connection
  // refused", while a text starting with an acronym such as "EOF" stays as it is.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// hiredis reports errno texts as strerror gives them; lower-case them, and
// name a socket time-out for what it is.
std::string contextErrorText(const redisContext* ctx) {
  // hiredis returns a null context when it cannot allocate one, so there is no errstr to read.
  if (ctx == nullptr) return "out of memory";
  std::string text = ctx->errstr;
  if (ctx->err == REDIS_ERR_IO &&
      (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK) || text == std::strerror(ETIMEDOUT))) {
    return "i/o timeout";
  }
  if (text.empty()) return "connection error";
  return lowerFirst(std::move(text));
}

// Copies a hiredis reply tree into a Reply that owns its data, so the original can be freed
// afterwards. It recurses once per array level; the framer that replies pass through first refuses
// nesting beyond kMaxDepth, which bounds the recursion.
Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      // Assigned by length, not as a C string, because Redis values may contain zero bytes.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      // Nil, and any type not handled above, ends up here with no content.
      out.type = Reply::Type::Nil;
      break;
  }
  return out;
}

struct ReplyDeleter {
  // freeReplyObject also frees the nested elements, so only the top reply of a tree may be owned
  // by a ReplyPtr.
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// One command's reply, or the failure that left the connection unusable.
struct Outcome {
  // Null on failure. A server error reply is still a reply and is held here, not in error.
  ReplyPtr reply;
  // Set only when reply is null.
  std::string error;
  // The connection may serve another command.
  bool reusable = false;
};

// Sends one command on ctx and waits up to `timeout` for its whole reply,
// which passes through a framer before hiredis parses it: a reply costing
// more than maxReply is refused at its header and never read whole.
Outcome exchange(redisContext* ctx, std::span<const std::string_view> args, size_t maxReply, Duration timeout) {
  // Must be in place before the first write: a write to a connection the server has closed raises
  // SIGPIPE.
  SigpipeGuard guard;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  Outcome out;
  // hiredis formats the command into the context's output buffer here, taking each length from
  // lens, so arguments may hold any bytes and argv need not outlive the call.
  if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
    out.error = contextErrorText(ctx);
    return out;
  }
  // One call may send only part of the buffer; done becomes 1 once it is empty. The deadline below
  // does not cover this loop: a blocked write is bounded by the socket time-out, which callers set
  // with redisSetTimeout beforehand.
  for (int done = 0; !done;) {
    if (redisBufferWrite(ctx, &done) != REDIS_OK) {
      out.error = contextErrorText(ctx);
      return out;
    }
  }
  ReplyFramer framer(maxReply, ReplyFramer::Oversized::Refuse);
  // One deadline for the whole reply, so a server that trickles bytes cannot extend the wait with
  // each read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16 * 1024];
  while (framer.ReadyReplies() == 0) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= Duration::zero()) {
      out.error = "i/o timeout";
      return out;
    }
    pollfd p{ctx->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      out.error = base::ErrnoText(errno);
      return out;
    }
    if (ready == 0) continue;  // the deadline, checked above
    // Reads the socket directly instead of through hiredis, so bytes reach ctx->reader only after
    // the framer has accepted the whole reply.
    const ssize_t got = ::read(ctx->fd, buf, sizeof buf);
    // Readiness is only a hint; with nothing to read after all, the loop polls again for the time
    // left.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) {
      out.error = base::ErrnoText(errno);
      return out;
    }
    if (got == 0) {
      out.error = "server closed the connection";
      return out;
    }
    switch (framer.Feed(std::string_view(buf, static_cast<size_t>(got)))) {
      case ReplyFramer::Status::Ok:
        break;
      case ReplyFramer::Status::Refused:
        out.error = "redis: " + framer.Error();
        return out;
      case ReplyFramer::Status::ProtocolError:
        out.error = "protocol error: " + framer.Error();
        return out;
    }
  }
  const std::string& bytes = framer.Ready();
  void* raw = nullptr;
  // The framer passed on at least one whole reply, so a reader that still yields none disagrees
  // with it about the framing. That is treated as a protocol error, like a failed parse.
  if (redisReaderFeed(ctx->reader, bytes.data(), bytes.size()) != REDIS_OK ||
      redisReaderGetReply(ctx->reader, &raw) != REDIS_OK || raw == nullptr) {
    if (raw != nullptr) freeReplyObject(raw);
    out.error = std::string("protocol error: ") + ctx->reader->errstr;
    return out;
  }
  out.reply.reset(static_cast<redisReply*>(raw));
  // A server answers one command with one reply; anything more means the
  // connection is out of step.
  out.reusable = framer.ReadyReplies() == 1 && !framer.InReply();
  return out;
}

}  // namespace

namespace {

std::string address(const Options& o) { return o.host + ":" + std::to_string(o.port); }

// Gives the text of a string or status reply. Nil, integers and arrays throw, so callers for whom
// nil means "missing" must test for it first.
std::string expectText(const Reply& r, const char* what) {
  if (r.type == Reply::Type::String || r.type == Reply::Type::Status) return r.str;
  throw base::Error(std::string("redis: unexpected reply to ") + what);
}

}  // namespace

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE already pending belongs to someone else. Remembering it lets the destructor leave
  // that signal for its owner.
  pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  // The signal has to be consumed while it is still blocked; restoring the old mask first would
  // deliver it and could end the process.
  if (!pendingBefore_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      // The zero time-out makes this a poll that never waits; it repeats only when another signal
      // interrupts it.
      while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void Client::ContextDeleter::operator()(redisContext* c) const {
  if (c != nullptr) redisFree(c);
}

// Returns a connection that is already authenticated and on the right database. The caller owns
// the raw pointer and must free it with redisFree, or wrap it as acquire does.
redisContext* Dial(const Options& options, Duration timeout) {
  redisContext* ctx = redisConnectWithTimeout(options.host.c_str(), options.port, toTimeval(timeout));
  if (ctx == nullptr || ctx->err != 0) {
    std::string text = contextErrorText(ctx);
    if (ctx != nullptr) redisFree(ctx);
    throw base::Error("dial tcp " + address(options) + ": " + text);
  }
  // The connect time-out does not carry over to later traffic, and exchange relies on the socket
  // time-out for its writes, so it is set before the first command.
  redisSetTimeout(ctx, toTimeval(timeout));
  // Runs one set-up command. Nothing owns ctx yet, so a failure frees it here before throwing. The
  // arguments are views, which is enough because they are used up before the call returns.
  auto setup = [&](std::initializer_list<std::string_view> args) {
    std::vector<std::string_view> v(args);
    Outcome r = exchange(ctx, v, options.maxReplyBytes, timeout);
    // A connection that is out of step after AUTH or SELECT is rejected too, even if the reply
    // itself was no error.
    if (!r.reply || !r.reusable || r.reply->type == REDIS_REPLY_ERROR) {
      std::string text = r.reply ? std::string(r.reply->str, r.reply->len) : r.error;
      if (text.empty()) text = "protocol error: unexpected reply";
      redisFree(ctx);
      throw base::Error(text);
    }
  };
  // AUTH goes first: a server that demands a password refuses SELECT until the connection is
  // authenticated.
  if (!options.password.empty()) setup({"AUTH", options.password});
  if (options.db != 0) setup({"SELECT", std::to_string(options.db)});
  return ctx;
}

Client::Client(Options options) : options_(std::move(options)) {
  // With a size of 0 the test open_ < poolSize could never hold, and each acquire would wait until
  // it timed out.
  if (options_.poolSize == 0) options_.poolSize = 1;
}

Client::~Client() { Close(); }

// Hands out an idle connection, else dials one if the pool has room, else sleeps until either may
// be possible. Being woken reserves nothing: another caller can get there first, so the loop
// checks again under mu_ until the deadline.
Client::ContextPtr Client::acquire(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      base::MutexLock lock(&mu_);
      if (closed_) throw base::Error("redis: client is closed");
      if (!idle_.empty()) {
        // Takes the connection returned last, so a lightly used pool keeps reusing the same few.
        ContextPtr ctx = std::move(idle_.back());
        idle_.pop_back();
        return ctx;
      }
      if (open_ < options_.poolSize) {
        // The slot is claimed before dialling and outside the dial itself, so concurrent callers
        // cannot exceed poolSize and mu_ is not held during network traffic.
        ++open_;
        break;
      }
    }
    // The predicate takes mu_ while wakeMu_ is held. Taking them in the opposite order anywhere
    // else could deadlock.
    std::unique_lock wl(wakeMu_);
    if (!freed_.wait_until(wl, deadline, [this] {
          base::MutexLock lock(&mu_);
          return closed_ || !idle_.empty() || open_ < options_.poolSize;
        })) {
      throw base::Error("redis: connection pool timeout");
    }
  }
  try {
    return ContextPtr(Dial(options_, std::min(timeout, options_.dialTimeout)));
  } catch (...) {
    {
      base::MutexLock lock(&mu_);
      // The dial failed, so the claimed slot goes back and one waiter is woken to try with it.
      // Without this each failed dial would shrink the pool for good.
      --open_;
    }
    wake(false);
    throw;
  }
}

// Takes back what acquire gave out. open_ counts idle connections as well as those in use, so it
// drops only when a connection is really closed: on an unhealthy one, or on any that comes back
// after Close.
void Client::release(ContextPtr ctx, bool healthy) {
  {
    base::MutexLock lock(&mu_);
    if (healthy && !closed_) {
      idle_.push_back(std::move(ctx));
    } else {
      --open_;
      ctx.reset();
    }
  }
  wake(false);
}

void Client::wake(bool all) {
  // A waiter holds this mutex from testing its predicate until it sleeps, so the notification
  // cannot fall in between.
  std::lock_guard wl(wakeMu_);
  if (all) {
    freed_.notify_all();
  } else {
    // One returned connection or freed slot can serve only one waiter.
    freed_.notify_one();
  }
}

// The time-out applies separately to the wait for a connection and to the wait for the reply; it
// is not a total for the call.
Reply Client::Command(Duration timeout, std::span<const std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  if (timeout <= Duration::zero()) timeout = options_.dialTimeout;
  ContextPtr ctx = acquire(timeout);
  // A pooled connection still carries the time-out of the command it served before.
  redisSetTimeout(ctx.get(), toTimeval(timeout));
  Outcome r = exchange(ctx.get(), views, options_.maxReplyBytes, timeout);
  if (!r.reply) {
    release(std::move(ctx), false);
    throw base::Error(r.error);
  }
  // The Reply is a full copy, so the connection can go back to the pool before the result is
  // looked at.
  Reply out = convert(r.reply.get());
  release(std::move(ctx), r.reusable);
  // Thrown after the release, since an error reply leaves the connection usable. Only a top-level
  // error throws; one inside an array stays in elements.
  if (out.type == Reply::Type::Error) throw base::Error(out.str);
  return out;
}

Reply Client::Command(Duration timeout, std::initializer_list<std::string_view> args) {
  // Copies the arguments into strings, because the overload that does the work takes a span of
  // std::string.
  std::vector<std::string> v(args.begin(), args.end());
  return Command(timeout, v);
}

void Client::Ping(Duration timeout) {
  Reply r = Command(timeout, {"PING"});
  if (expectText(r, "PING") != "PONG") throw base::Error("redis: unexpected reply to PING");
}

std::optional<std::string> Client::Get(Duration timeout, std::string_view key) {
  Reply r = Command(timeout, {"GET", key});
  // Nil means the key is missing; an existing empty value comes back as an empty string, not as
  // nullopt.
  if (r.type == Reply::Type::Nil) return std::nullopt;
  return expectText(r, "GET");
}

void Client::Set(Duration timeout, std::string_view key, std::string_view value, Duration expiry) {
  if (expiry > Duration::zero()) {
    // PX takes milliseconds, the unit of Duration: 1500 ms is sent as "1500".
    Command(timeout, {"SET", key, value, "PX", std::to_string(expiry.count())});
  } else {
    Command(timeout, {"SET", key, value});
  }
}

bool Client::SetNX(Duration timeout, std::string_view key, std::string_view value, Duration expiry) {
  Reply r = expiry > Duration::zero()
                ? Command(timeout, {"SET", key, value, "PX", std::to_string(expiry.count()), "NX"})
                : Command(timeout, {"SET", key, value, "NX"});
  // With NX the server answers nil when the key already exists and a status when it was set.
  return r.type != Reply::Type::Nil;
}

// The server rejects a DEL without keys, so an empty list throws instead of returning 0.
long long Client::Del(Duration timeout, std::span<const std::string> keys) {
  std::vector<std::string> args;
  args.reserve(keys.size() + 1);
  args.emplace_back("DEL");
  args.insert(args.end(), keys.begin(), keys.end());
  return Command(timeout, args).integer;
}

void Client::HSet(Duration timeout, std::string_view key, std::string_view field, std::string_view value) {
  Command(timeout, {"HSET", key, field, value});
}

std::optional<std::string> Client::HGet(Duration timeout, std::string_view key, std::string_view field) {
  Reply r = Command(timeout, {"HGET", key, field});
  // Nil covers both a missing hash and a missing field; the two cannot be told apart here.
  if (r.type == Reply::Type::Nil) return std::nullopt;
  return expectText(r, "HGET");
}

std::map<std::string, std::string> Client::HGetAll(Duration timeout, std::string_view key) {
  Reply r = Command(timeout, {"HGETALL", key});
  std::map<std::string, std::string> out;
  if (r.type != Reply::Type::Array) return out;
  // The reply is flat: field, value, field, value. The bound i + 1 keeps an unpaired last element
  // from being read past.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    out[r.elements[i].str] = r.elements[i + 1].str;
  }
  return out;
}

namespace {

// Sizes are checked on the server, so nothing beyond the bounds is sent.
// Reply: {oversized, leftOut, field, value, field, value, ...}.
constexpr std::string_view kBoundedHashScript = R"lua(
local maxEntry, maxEntries, maxTotal = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local out = {0, 0}
local n, total = 0, 0
for _, f in ipairs(redis.call('HKEYS', KEYS[1])) do
  local len = -1
  if #f <= maxEntry then len = redis.call('HSTRLEN', KEYS[1], f) end
  if len < 0 or len > maxEntry then
    out[1] = out[1] + 1
  elseif n >= maxEntries or total + #f + len > maxTotal then
    out[2] = out[2] + 1
  else
    n = n + 1
    total = total + #f + len
    out[#out + 1] = f
    out[#out + 1] = redis.call('HGET', KEYS[1], f)
  end
end
return out
)lua";

}  // namespace

// With maxEntry 4, maxEntries 2 and maxTotal 10, take the fields a=xyz, b=12345, c=xyzw and d=1,
// visited in that order. a costs 4 bytes, b is oversized (5 > 4), c brings the total to 9, and d
// is left out because two entries are held. The reply is {1, 1, a, xyz, c, xyzw}.
BoundedHash Client::HGetAllBounded(Duration timeout, std::string_view key, size_t maxEntry, size_t maxEntries,
                                   size_t maxTotal) {
  const std::string a = std::to_string(maxEntry), b = std::to_string(maxEntries), c = std::to_string(maxTotal);
  // The "1" is EVAL's key count: key becomes KEYS[1], and a, b and c become ARGV[1] to ARGV[3].
  Reply r = Command(timeout, {"EVAL", kBoundedHashScript, "1", key, a, b, c});
  if (r.type != Reply::Type::Array || r.elements.size() < 2 || r.elements[0].type != Reply::Type::Integer ||
      r.elements[1].type != Reply::Type::Integer) {
    throw base::Error("redis: unexpected reply to a bounded hash read");
  }
  BoundedHash out;
  out.oversized = static_cast<uint64_t>(r.elements[0].integer);
  out.leftOut = static_cast<uint64_t>(r.elements[1].integer);
  // The pairs start after the two counters.
  for (size_t i = 2; i + 1 < r.elements.size(); i += 2) {
    out.entries[std::move(r.elements[i].str)] = std::move(r.elements[i + 1].str);
  }
  return out;
}

long long Client::Publish(Duration timeout, std::string_view channel, std::string_view message) {
  return Command(timeout, {"PUBLISH", channel, message}).integer;
}

// The subscription gets its own copy of the options and its own connection, outside the pool.
// Closing the client later therefore does not end it.
std::unique_ptr<Subscription> Client::Subscribe(std::vector<std::string> channels) {
  {
    base::MutexLock lock(&mu_);
    if (closed_) throw base::Error("redis: client is closed");
  }
  return std::make_unique<Subscription>(options_, std::move(channels));
}

void Client::Close() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
    // Only idle connections are closed here. With 3 open and 2 idle, open_ drops to 1, and release
    // closes that last one when its command ends.
    open_ -= idle_.size();
    idle_.clear();
  }
  // Wakes every waiter, so that each sees closed_ and throws now instead of sleeping until its
  // deadline.
  wake(true);
}

}  // namespace resp
