// A Redis SUBSCRIBE on a connection and thread of its own.
//
// The thread dials, subscribes to every channel and then waits with poll()
// for pushed messages, which it queues for the one reader. The connection
// has TCP keepalive on, and after Options::pingInterval without a byte from
// the server the thread sends PING: no answer within Options::pingTimeout
// counts as a lost connection. When the connection fails (server restart,
// network loss) it records the error,
// waits a short, growing back-off and dials again, subscribing to the same
// channels; messages published while no connection was up are lost, as
// Redis publish/subscribe does not keep them. Close ends the thread
// promptly and the stream of messages with it.
//
// What the server pushes is bounded before it is held: a message whose
// payload exceeds Options::maxMessageBytes is skipped as its bytes stream
// past (see reply_framer.h) and counted in Oversized(), and the queue holds
// at most Options::maxQueuedMessages messages and maxQueuedBytes of
// payload, the oldest giving way (Dropped()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "resp/client.h"
#include "resp/reply_framer.h"

namespace resp {

struct Message {
  std::string channel;  // as the server names it
  std::string payload;
};

class Subscription {
 public:
  Subscription(Options options, std::vector<std::string> channels);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next message; nullopt once the subscription is closed or the stop
  // token is triggered.
  std::optional<Message> Receive(std::stop_token stop) ABSL_LOCKS_EXCLUDED(mu_);
  // The next message, or nullopt when none arrived within the time-out or
  // the subscription is closed.
  std::optional<Message> Receive(Duration timeout) ABSL_LOCKS_EXCLUDED(mu_);

  // How many times the server has confirmed every channel, counting the
  // first subscription and each renewal after a reconnect.
  uint64_t Subscriptions() const ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until Subscriptions() reaches at least n; false on time-out or close.
  bool WaitSubscriptions(uint64_t n, Duration timeout) ABSL_LOCKS_EXCLUDED(mu_);
  // The text of the latest connection or subscription failure, if any.
  std::optional<std::string> LastError() const ABSL_LOCKS_EXCLUDED(mu_);
  // Messages dropped because the reader fell too far behind (the queue's
  // count or bytes bound).
  uint64_t Dropped() const ABSL_LOCKS_EXCLUDED(mu_);
  // Messages skipped unread because their payload was too large.
  uint64_t Oversized() const ABSL_LOCKS_EXCLUDED(mu_);
  // Payload bytes waiting for the reader.
  size_t QueuedBytes() const ABSL_LOCKS_EXCLUDED(mu_);

  const std::vector<std::string>& channels() const { return channels_; }

  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  bool Closed() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void run(std::stop_token stop);
  // One connection's life: returns when the connection failed or stop was requested.
  void serve(std::stop_token stop, redisContext* ctx);
  // Each false on a failure, with the error recorded: the connection is done.
  bool subscribe(redisContext* ctx);
  bool flush(redisContext* ctx);
  bool ping(redisContext* ctx);
  // Hands out every reply already read; `confirmed` counts the channels
  // the server confirmed on this connection.
  bool drainReplies(redisContext* ctx, size_t& confirmed) ABSL_LOCKS_EXCLUDED(mu_);
  // Reads what the socket holds into the reader, through the framer.
  bool readSome(redisContext* ctx, ReplyFramer& framer) ABSL_LOCKS_EXCLUDED(mu_);
  void deliver(Message m) ABSL_LOCKS_EXCLUDED(mu_);
  void setError(std::string text) ABSL_LOCKS_EXCLUDED(mu_);
  bool closedOrQueued() const ABSL_LOCKS_EXCLUDED(mu_);
  void wake() ABSL_LOCKS_EXCLUDED(mu_);
  // Sleeps for d unless woken by Close; false when woken.
  bool pause(Duration d);

  Options options_;
  std::vector<std::string> channels_;

  mutable base::Mutex mu_;
  std::deque<Message> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t subscriptions_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t oversized_ ABSL_GUARDED_BY(mu_) = 0;
  size_t queuedBytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<std::string> lastError_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // A waker changes the state under mu_, then notifies holding wakeMu_, so
  // a waiter's look at the state and its wait are one step, and a waiter
  // that returns (and may end the object) does so after the notify.
  std::mutex wakeMu_;  // guards no member: only pairs with changed_
  std::condition_variable_any changed_;

  int wakeFd_ = -1;  // eventfd that interrupts poll() on Close
  std::jthread thread_;
};

}  // namespace resp
