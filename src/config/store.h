// The running configuration, published as immutable snapshots.
//
//   auto store = std::make_shared<config::Store>(config::Load(path));
//   auto cfg = store->Current();              // one snapshot per use
//   if (cfg->Detection.AutoMitigate) ...
//   store->Update([](config::Config& c) { c.Detection.PacketRateZ = 5; });
//   auto sub = store->Subscribe([](const Config& before, const Snapshot& now) {...});
//
// Readers never see a record change under them: Current returns a
// shared_ptr<const Config> that stays valid and unchanged for as long as the
// reader holds it. An edit copies the current record, changes the copy and
// publishes it in one atomic swap; edits are serialised, so two editors
// never lose each other's change.
//
// Subscribers learn of every publication, in order, on the publishing task,
// after the swap; they receive the record before and the snapshot after.
// A subscriber must not publish (that fails with base::Error) and should be
// brief: the next edit waits for it. A subscriber that throws is logged and
// the others still run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "config/config.h"
#include "log/logger.h"

namespace torvane::config {

using Snapshot = std::shared_ptr<const Config>;

class Store {
 public:
  using Subscriber = std::function<void(const Config& previous, const Snapshot& next)>;

  explicit Store(Config initial = Defaults(), logging::Logger logger = logging::Logger::Nop());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The snapshot in force.
  Snapshot Current() const { return current_.load(); }

  // Publishes `next` as the configuration in force and tells every
  // subscriber. Returns the published snapshot.
  Snapshot Publish(Config next) ABSL_LOCKS_EXCLUDED(publishMu_);
  // Copies the record in force, applies `edit` and publishes the result;
  // when `edit` throws, nothing is published and the error leaves.
  Snapshot Update(const std::function<void(Config&)>& edit) ABSL_LOCKS_EXCLUDED(publishMu_);

  // Ends its subscription when destroyed or reset (waits for a call in
  // progress; never from inside the subscriber itself).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : store_(o.store_), id_(o.id_) { o.store_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class Store;
    Subscription(Store* store, uint64_t id) : store_(store), id_(id) {}
    Store* store_ = nullptr;
    uint64_t id_ = 0;
  };

  // The subscription must not outlive the store. When `since` is given and
  // is no longer the snapshot in force, `fn` is first called at once (on
  // this task) with `since` as the previous record: a component built from
  // `since` misses no publication.
  [[nodiscard]] Subscription Subscribe(Subscriber fn, Snapshot since = nullptr) ABSL_LOCKS_EXCLUDED(publishMu_);

 private:
  void unsubscribe(uint64_t id) ABSL_LOCKS_EXCLUDED(publishMu_);

  logging::Logger logger_;
  std::atomic<Snapshot> current_;

  // Held for a whole publication (swap and notification) and while the
  // subscriber list changes, so subscribers see publications in order and
  // an ended subscription is never called again.
  base::Mutex publishMu_;
  std::atomic<std::thread::id> notifying_{};
  std::vector<std::pair<uint64_t, Subscriber>> subscribers_ ABSL_GUARDED_BY(publishMu_);
  uint64_t nextID_ ABSL_GUARDED_BY(publishMu_) = 1;
};

// How the API server and the console reach the configuration in force
// without owning its store: Current is one snapshot per use; Update copies
// the record in force, applies the edit and publishes the result,
// serialised with every other edit of the node (when the edit throws,
// nothing is published and the error leaves).
struct ConfigSource {
  std::function<Snapshot()> Current;
  std::function<void(const std::function<void(Config&)>&)> Update;

  // The source over a store, which must outlive it.
  static ConfigSource Of(Store& store) {
    return {[&store] { return store.Current(); },
            [&store](const std::function<void(Config&)>& edit) { store.Update(edit); }};
  }
};

}  // namespace torvane::config
