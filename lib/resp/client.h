// A synchronous Redis client over hiredis, safe for concurrent use.
//
// Commands run on a small pool of blocking connections: a caller takes an
// idle connection (or opens one while the pool is below its size), runs its
// command with its own time-out and gives the connection back. A connection
// that saw any I/O or protocol error is closed instead of returned, so the
// next command dials a fresh one: the client reconnects by itself. Nothing
// is retried; an error after a command was sent does not tell whether the
// command took effect.
//
// Errors are thrown as base::Error. A missing key or field is no error:
// the lookups return std::optional.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/error.h"

struct redisContext;

namespace resp {

using Duration = std::chrono::milliseconds;

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // empty: no AUTH
  int64_t db = 0;        // SELECT when not 0
  // Upper bound of a dial (TCP connect, AUTH and SELECT), and the time-out
  // of a command given none (zero or less).
  Duration dialTimeout{5000};
  // Most connections kept open at once; callers beyond it wait for one.
  size_t poolSize = 4;
  // A subscription that has heard nothing for pingInterval sends PING and
  // gives the connection up when nothing answers within pingTimeout, so a
  // silently lost network is noticed (TCP keepalive backs this up).
  Duration pingInterval{30000};
  Duration pingTimeout{10000};
  // Most a command's reply may cost, counted as its bytes plus
  // ReplyFramer::kElementCost per element (about what it holds once
  // parsed). A larger reply fails the command with "redis: reply larger
  // than N bytes" as soon as its header shows it, and the connection is
  // closed with the rest unread.
  size_t maxReplyBytes = 64 * 1024 * 1024;
  // Subscriptions: a message whose payload is larger than this is skipped
  // as it streams past, never held whole, and counted (Oversized); the
  // connection stays up. The queue for the reader holds at most this many
  // messages and payload bytes; past either the oldest gives way.
  size_t maxMessageBytes = 1024 * 1024;
  size_t maxQueuedMessages = 10000;
  size_t maxQueuedBytes = 16 * 1024 * 1024;
};

// What HGetAllBounded read of a hash, and what it left on the server.
struct BoundedHash {
  std::map<std::string, std::string> entries;
  // Fields whose name or value is longer than the entry bound: not read.
  uint64_t oversized = 0;
  // Fields past the count or total bound: not read.
  uint64_t leftOut = 0;
};

// One reply of the server.
struct Reply {
  enum class Type { String, Array, Integer, Nil, Status, Error };
  Type type = Type::Nil;
  std::string str;  // String, Status and Error
  long long integer = 0;
  std::vector<Reply> elements;
};

class Subscription;

class Client {
 public:
  // Does not dial; the first command does. Use Ping to check the server.
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command given as its arguments. A server error reply is thrown
  // as base::Error with the server's text; every other reply is returned.
  Reply Command(Duration timeout, std::span<const std::string> args);
  Reply Command(Duration timeout, std::initializer_list<std::string_view> args);

  void Ping(Duration timeout);
  std::optional<std::string> Get(Duration timeout, std::string_view key);
  // SET with PX when expiry is above zero.
  void Set(Duration timeout, std::string_view key, std::string_view value, Duration expiry);
  // SET NX (with PX when expiry is above zero): true when the key was set.
  bool SetNX(Duration timeout, std::string_view key, std::string_view value, Duration expiry);
  // One DEL naming every key; the number removed.
  long long Del(Duration timeout, std::span<const std::string> keys);
  void HSet(Duration timeout, std::string_view key, std::string_view field, std::string_view value);
  std::optional<std::string> HGet(Duration timeout, std::string_view key, std::string_view field);
  // A hash that does not exist gives an empty map.
  std::map<std::string, std::string> HGetAll(Duration timeout, std::string_view key);
  // The fields of a hash whose name and value are each at most maxEntry
  // bytes, up to maxEntries fields and maxTotal bytes of names and values.
  // The sizes are checked on the server (one script, atomic), so a field
  // beyond a bound never crosses the network; each is counted instead.
  BoundedHash HGetAllBounded(Duration timeout, std::string_view key, size_t maxEntry, size_t maxEntries,
                             size_t maxTotal);
  // The number of subscribers that received the message.
  long long Publish(Duration timeout, std::string_view channel, std::string_view message);

  // Subscribes on a connection of its own, served by a thread of its own;
  // see subscription.h.
  std::unique_ptr<Subscription> Subscribe(std::vector<std::string> channels) ABSL_LOCKS_EXCLUDED(mu_);

  // Closes the idle connections; later commands fail with "redis: client is closed".
  void Close() ABSL_LOCKS_EXCLUDED(mu_);

  const Options& options() const { return options_; }

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

  ContextPtr acquire(Duration timeout) ABSL_LOCKS_EXCLUDED(mu_);
  void release(ContextPtr ctx, bool healthy) ABSL_LOCKS_EXCLUDED(mu_);
  // Wakes a waiting acquire once the pool has changed; it notifies holding
  // wakeMu_, so no waiter misses the change.
  void wake(bool all) ABSL_LOCKS_EXCLUDED(mu_);

  Options options_;
  base::Mutex mu_;
  std::vector<ContextPtr> idle_ ABSL_GUARDED_BY(mu_);
  size_t open_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::mutex wakeMu_;  // guards no member: only pairs with freed_
  std::condition_variable freed_;

  friend class Subscription;
};

// Blocks SIGPIPE on the calling thread while it lives and swallows one that
// a write to a closed connection raised, so a dead server shows as an error
// ("broken pipe") instead of ending the process. The process's own signal
// settings are left alone.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool pendingBefore_ = false;
};

// Dials one connection with AUTH and SELECT; throws base::Error on failure.
// Used by the pool and by subscriptions.
redisContext* Dial(const Options& options, Duration timeout);

}  // namespace resp
