// A queue of gossip broadcasts, each retransmitted a limited number of
// times: RetransmitMult x ceil(log10(n + 1)) for n known members.
//
// Get hands out the broadcasts that fit a packet, fewest transmissions
// first, then larger, then newer; each inclusion counts as one
// transmission. A broadcast with a name replaces a queued one of the same
// name (news about one member supersedes older news about it); unnamed
// broadcasts never replace anything. The queue is bounded: past `maxQueued`
// the most transmitted, oldest entries are dropped. Thread-safe; its lock is
// a leaf (no callback runs under it except Finished, which must not call
// back into the queue).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace gossip {

class Broadcast {
 public:
  virtual ~Broadcast() = default;
  // Empty: never replaces another broadcast.
  virtual const std::string& Name() const = 0;
  virtual const std::string& Message() const = 0;
  // Called once when the broadcast leaves the queue (sent for the last
  // time, replaced or dropped).
  virtual void Finished() {}
};

// A broadcast of fixed bytes.
class SimpleBroadcast : public Broadcast {
 public:
  SimpleBroadcast(std::string name, std::string msg, std::function<void()> done = nullptr)
      : name_(std::move(name)), msg_(std::move(msg)), done_(std::move(done)) {}
  const std::string& Name() const override { return name_; }
  const std::string& Message() const override { return msg_; }
  void Finished() override {
    if (done_) done_();
  }

 private:
  std::string name_;
  std::string msg_;
  std::function<void()> done_;
};

class BroadcastQueue {
 public:
  BroadcastQueue(int retransmitMult, std::function<int()> numNodes, size_t maxQueued = 4096);

  void Queue(std::shared_ptr<Broadcast> b);
  // Messages that fit in `limit` bytes, counting `overhead` bytes per message.
  std::vector<std::string> Get(size_t overhead, size_t limit);
  size_t NumQueued() const;
  // Drops everything.
  void Reset();
  int RetransmitLimit() const;

 private:
  struct Item {
    std::shared_ptr<Broadcast> b;
    int transmits = 0;
    uint64_t id = 0;
  };

  int retransmitMult_;
  std::function<int()> numNodes_;
  size_t maxQueued_;
  mutable base::Mutex mu_;
  std::vector<Item> items_ ABSL_GUARDED_BY(mu_);
  uint64_t nextId_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace gossip
