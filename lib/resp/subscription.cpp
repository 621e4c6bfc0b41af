/*
 * Keeps one connection subscribed to a set of channels from a background thread, redialling with a
 * growing pause whenever it fails, until Close. On each connection serve subscribes, then
 * alternates between draining parsed replies and polling for more; bytes pass from readSome
 * through the framer to hiredis, and messages go by deliver into queue_, where Receive takes them.
 * State shared with callers is guarded by mu_; wakeMu_ pairs with changed_ and is taken before mu_
 * where both are held. Messages published while disconnected are lost, as Redis does not store
 * them.
 */
#include "resp/subscription.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>

namespace resp {
namespace {

using namespace std::chrono_literals;

// The pause doubles after each failure: 50, 100, 200, 400, 800, 1600, then 2000 ms from there on.
constexpr Duration kFirstBackoff = 50ms;
constexpr Duration kMaxBackoff = 2000ms;

std::string errorText(const redisContext* ctx) {
  std::string text = ctx->errstr;
  if (text.empty()) return "connection error";
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Tests whether a reply is an array led by the given string, the form in which the server pushes
// messages and confirmations.
bool isKind(const redisReply* r, const char* kind) {
  return r->type == REDIS_REPLY_ARRAY && r->elements >= 1 && r->element[0]->type == REDIS_REPLY_STRING &&
         std::string_view(r->element[0]->str, r->element[0]->len) == kind;
}

}  // namespace

Subscription::Subscription(Options options, std::vector<std::string> channels)
    : options_(std::move(options)), channels_(std::move(channels)) {
  // The thread polls this descriptor next to its socket, so Close can interrupt a wait at once.
  // Non-blocking, so that the write in Close cannot hang.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw base::Error::FromErrno("failed to create eventfd", errno);
  // Started last, because run uses the descriptor and the channels from its first step.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

Subscription::~Subscription() {
  Close();
  // Closed only after Close has joined the thread, which would otherwise still be polling it.
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Subscription::Close() {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
  // The stop is requested before the descriptor is written, so the thread, once woken, already
  // sees it.
  thread_.request_stop();
  // Nothing reads the counter back, so the descriptor stays readable and any later poll on it
  // returns at once.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

bool Subscription::closedOrQueued() const {
  base::MutexLock lock(&mu_);
  return closed_ || !queue_.empty();
}

void Subscription::wake() {
  {
    std::lock_guard wl(wakeMu_);
    // Receive and WaitSubscriptions wait on the same condition for different things, so waking
    // just one could pick the wrong waiter. Callers must not hold mu_, since waiters take it while
    // holding wakeMu_.
    changed_.notify_all();
  }
}

bool Subscription::Closed() const {
  base::MutexLock lock(&mu_);
  return closed_;
}

std::optional<Message> Subscription::Receive(std::stop_token stop) {
  {
    std::unique_lock wl(wakeMu_);
    changed_.wait(wl, stop, [this] { return closedOrQueued(); });
  }
  base::MutexLock lock(&mu_);
  // Checked again because another reader may have taken the message between the two locks. So
  // nullopt does not prove that the subscription ended; Closed tells. After Close, messages still
  // queued are not handed out.
  if (closed_ || queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  // Subtracts the same sum that deliver added, so the count returns to 0 with an empty queue.
  queuedBytes_ -= m.payload.size() + m.channel.size();
  return m;
}

std::optional<Message> Subscription::Receive(Duration timeout) {
  {
    std::unique_lock wl(wakeMu_);
    changed_.wait_for(wl, timeout, [this] { return closedOrQueued(); });
  }
  base::MutexLock lock(&mu_);
  if (closed_ || queue_.empty()) return std::nullopt;
  Message m = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= m.payload.size() + m.channel.size();
  return m;
}

uint64_t Subscription::Subscriptions() const {
  base::MutexLock lock(&mu_);
  return subscriptions_;
}

// Waits until all channels have been confirmed n times over, counting each connection once: 1
// waits for the first subscription, 2 for the first reconnect. False on time-out or Close.
bool Subscription::WaitSubscriptions(uint64_t n, Duration timeout) {
  {
    std::unique_lock wl(wakeMu_);
    changed_.wait_for(wl, timeout, [&] {
      base::MutexLock lock(&mu_);
      return closed_ || subscriptions_ >= n;
    });
  }
  base::MutexLock lock(&mu_);
  return !closed_ && subscriptions_ >= n;
}

// The latest failure stays readable after a successful reconnect, so a value here does not mean
// the connection is down now.
std::optional<std::string> Subscription::LastError() const {
  base::MutexLock lock(&mu_);
  return lastError_;
}

uint64_t Subscription::Dropped() const {
  base::MutexLock lock(&mu_);
  return dropped_;
}

uint64_t Subscription::Oversized() const {
  base::MutexLock lock(&mu_);
  return oversized_;
}

size_t Subscription::QueuedBytes() const {
  base::MutexLock lock(&mu_);
  return queuedBytes_;
}

void Subscription::setError(std::string text) {
  base::MutexLock lock(&mu_);
  lastError_ = std::move(text);
}

// Sleeps for d unless Close interrupts it. True means carry on, which includes a sleep cut short
// by a signal; false means the wake descriptor fired or poll failed.
bool Subscription::pause(Duration d) {
  pollfd p{wakeFd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(d.count()));
  return n == 0 || (n < 0 && errno == EINTR);
}

void Subscription::run(std::stop_token stop) {
  if (channels_.empty()) {
    // Nothing to listen to: wait for Close.
    while (!stop.stop_requested()) pause(1000ms);
    return;
  }
  Duration backoff = kFirstBackoff;
  while (!stop.stop_requested()) {
    redisContext* ctx = nullptr;
    try {
      ctx = Dial(options_, options_.dialTimeout);
    } catch (const std::exception& e) {
      // A failed dial is only recorded; the loop then backs off and tries again.
      setError(e.what());
    }
    if (ctx != nullptr) {
      uint64_t before = Subscriptions();
      serve(stop, ctx);
      redisFree(ctx);
      // A connection that got as far as a confirmed subscription starts the
      // back-off afresh.
      if (Subscriptions() > before) backoff = kFirstBackoff;
    }
    // The pause also follows a connection that worked, so a server that drops clients right after
    // subscribing is not redialled in a tight loop.
    if (stop.stop_requested() || !pause(backoff)) return;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

bool Subscription::flush(redisContext* ctx) {
  // A call may write only part of the output; the socket time-out set by Dial bounds each blocked
  // write.
  for (int done = 0; !done;) {
    if (redisBufferWrite(ctx, &done) != REDIS_OK) {
      setError(errorText(ctx));
      return false;
    }
  }
  return true;
}

bool Subscription::subscribe(redisContext* ctx) {
  // One SUBSCRIBE names all channels, and the server confirms each in a reply of its own, which
  // drainReplies counts. The 9 is the length of the command word.
  std::vector<const char*> argv{"SUBSCRIBE"};
  std::vector<size_t> lens{9};
  for (const auto& c : channels_) {
    argv.push_back(c.data());
    lens.push_back(c.size());
  }
  if (redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
    setError(errorText(ctx));
    return false;
  }
  return flush(ctx);
}

bool Subscription::ping(redisContext* ctx) {
  if (redisAppendCommand(ctx, "PING") != REDIS_OK) {
    setError(errorText(ctx));
    return false;
  }
  return flush(ctx);
}

// The queue is bounded by count and by bytes: past either the oldest
// messages give way.
void Subscription::deliver(Message m) {
  const size_t size = m.payload.size() + m.channel.size();
  // A limit of 0 is treated as 1, so the newest message can still be queued.
  const size_t maxCount = std::max<size_t>(options_.maxQueuedMessages, 1);
  {
    base::MutexLock lock(&mu_);
    // With a limit of 100 bytes and messages of 60 and 30 queued, a new one of 50 makes 140;
    // dropping the 60 leaves 80, which fits. A message larger than the whole limit empties the
    // queue and is queued alone.
    while (!queue_.empty() && (queue_.size() >= maxCount || queuedBytes_ + size > options_.maxQueuedBytes)) {
      queuedBytes_ -= queue_.front().payload.size() + queue_.front().channel.size();
      queue_.pop_front();
      ++dropped_;
    }
    queuedBytes_ += size;
    queue_.push_back(std::move(m));
  }
  wake();
}

// Handles each reply the reader can complete. True means it needs more bytes; false means the
// stream cannot be parsed and the connection must be given up.
bool Subscription::drainReplies(redisContext* ctx, size_t& confirmed) {
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(ctx->reader, &raw) != REDIS_OK) {
      setError(std::string("protocol error: ") + ctx->reader->errstr);
      return false;
    }
    if (raw == nullptr) return true;
    auto* reply = static_cast<redisReply*>(raw);
    if (isKind(reply, "message") && reply->elements == 3) {
      // The framer's budget leaves room for the framing and channel name;
      // the payload's own bound is exact.
      if (reply->element[2]->len > options_.maxMessageBytes) {
        base::MutexLock lock(&mu_);
        ++oversized_;
      } else {
        deliver(Message{std::string(reply->element[1]->str, reply->element[1]->len),
                        std::string(reply->element[2]->str, reply->element[2]->len)});
      }
    } else if (isKind(reply, "subscribe")) {
      // confirmed starts at 0 on each connection, so subscriptions_ rises once per connection,
      // when the last channel is confirmed.
      if (++confirmed == channels_.size()) {
        {
          base::MutexLock lock(&mu_);
          ++subscriptions_;
        }
        wake();
      }
    } else if (reply->type == REDIS_REPLY_ERROR) {
      // A server error is recorded without ending the connection.
      setError(std::string(reply->str, reply->len));
    }
    freeReplyObject(reply);
  }
}

// Moves one read's worth of bytes through the framer into the hiredis reader. False means the
// connection is finished and the reason is in lastError_; true may also mean that no whole reply
// has arrived yet.
bool Subscription::readSome(redisContext* ctx, ReplyFramer& framer) {
  char buf[16 * 1024];
  const ssize_t got = ::read(ctx->fd, buf, sizeof buf);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (got < 0) {
    setError(base::ErrnoText(errno));
    return false;
  }
  if (got == 0) {
    setError("server closed the connection");
    return false;
  }
  // Skipped is a running total for the connection, so only its growth during this Feed is added.
  const uint64_t skippedBefore = framer.Skipped();
  if (framer.Feed(std::string_view(buf, static_cast<size_t>(got))) != ReplyFramer::Status::Ok) {
    setError("protocol error: " + framer.Error());
    return false;
  }
  if (const uint64_t skipped = framer.Skipped() - skippedBefore; skipped > 0) {
    base::MutexLock lock(&mu_);
    oversized_ += skipped;
  }
  const std::string& ready = framer.Ready();
  if (ready.empty()) return true;
  const bool fed = redisReaderFeed(ctx->reader, ready.data(), ready.size()) == REDIS_OK;
  // Only after the feed, since ready refers to the framer's own buffer.
  framer.TakeReady();
  if (!fed) setError("out of memory");
  return fed;
}

// Runs one connection until it fails or Close is called. It does not free ctx; run does that.
void Subscription::serve(std::stop_token stop, redisContext* ctx) {
  SigpipeGuard guard;
  if (!subscribe(ctx)) return;

  // A silent network loss leaves no error on the socket: keepalive probes
  // and our own PING find it.
  if (redisEnableKeepAlive(ctx) != REDIS_OK) {
    setError("failed to enable TCP keepalive: " + errorText(ctx));
    // hiredis refuses further writes on a context whose err is set. Keepalive is only a backup to
    // the PING, so its failure must not end the connection.
    ctx->err = 0;
  }
  const Duration pingInterval = options_.pingInterval > Duration::zero() ? options_.pingInterval : 30000ms;
  const Duration pingTimeout = options_.pingTimeout > Duration::zero() ? options_.pingTimeout : 10000ms;
  auto lastHeard = std::chrono::steady_clock::now();
  // When a PING is outstanding, the time it was sent.
  bool pingOutstanding = false;
  auto pingSent = lastHeard;

  // The budget allows 4 * (64 + 32) = 384 bytes beyond payload and channel name. For a
  // 1048576-byte payload on a 10-byte channel the framing costs 310, so a message of exactly
  // maxMessageBytes is not skipped.
  size_t longestChannel = 0;
  for (const auto& c : channels_) longestChannel = std::max(longestChannel, c.size());
  // A message is an array of three: "message", the channel and the payload.
  ReplyFramer framer(options_.maxMessageBytes + longestChannel + 4 * (ReplyFramer::kElementCost + 32),
                     ReplyFramer::Oversized::Skip);
  size_t confirmed = 0;
  pollfd fds[2] = {{ctx->fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    // Hand out every reply already read before waiting for more bytes.
    if (!drainReplies(ctx, confirmed)) return;

    const auto now = std::chrono::steady_clock::now();
    // With the defaults, a connection silent since 0 s gets a PING at 30 s and is given up at 40
    // s.
    const auto deadline = pingOutstanding ? pingSent + pingTimeout : lastHeard + pingInterval;
    // Never below zero: a negative time-out would make poll wait without limit.
    const auto wait = std::max<std::chrono::steady_clock::duration>(deadline - now, {});
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, 2, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      setError("poll: " + base::ErrnoText(errno));
      return;
    }
    // Checked before the socket, so Close takes effect even while messages keep streaming in.
    if (fds[1].revents != 0) return;  // closed
    if (n == 0) {
      if (pingOutstanding) {
        setError("no reply to PING within " + std::to_string(pingTimeout.count()) + "ms");
        return;
      }
      if (!ping(ctx)) return;
      pingSent = std::chrono::steady_clock::now();
      pingOutstanding = true;
      continue;
    }
    // Hang-ups and socket errors set revents too; the read then reports what happened.
    if (fds[0].revents != 0) {
      if (!readSome(ctx, framer)) return;
      // Any bytes show the connection alive (a PONG among them).
      lastHeard = std::chrono::steady_clock::now();
      pingOutstanding = false;
    }
  }
}

}  // namespace resp
