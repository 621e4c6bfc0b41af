/*
 * Publishes configuration records by editing a copy and swapping it in, then calls the subscribers
 * in list order while publishMu_ stays held. Publish goes through Update, and Subscribe uses the
 * same lock and the same notifying_ mark for its catch-up call. That mark holds the id of the
 * thread running callbacks.
 */
#include "config/store.h"

#include "base/error.h"

namespace torvane::config {

Store::Store(Config initial, logging::Logger logger)
    : logger_(std::move(logger)), current_(std::make_shared<const Config>(std::move(initial))) {}

Snapshot Store::Publish(Config next) {
  return Update([&](Config& c) { c = std::move(next); });
}

Snapshot Store::Update(const std::function<void(Config&)>& edit) {
  // Tested before locking, because a subscriber runs with publishMu_ held and a nested Update
  // would wait for its own thread. Other threads pass and queue at the lock.
  if (notifying_.load() == std::this_thread::get_id()) {
    throw base::Error("configuration published from inside a configuration subscriber");
  }
  base::MutexLock lock(&publishMu_);
  Snapshot previous = current_.load();
  Config draft = *previous;
  edit(draft);
  Snapshot next = std::make_shared<const Config>(std::move(draft));
  current_.store(next);

  notifying_.store(std::this_thread::get_id());
  for (const auto& entry : subscribers_) {
    const auto& fn = entry.second;
    logging::CarryOn(logger_, logging::Level::Error, "Configuration subscriber failed", [&] { fn(*previous, next); },
                     {logging::Uint("subscription", entry.first)});
  }
  notifying_.store(std::thread::id{});
  return next;
}

Store::Subscription Store::Subscribe(Subscriber fn, Snapshot since) {
  base::MutexLock lock(&publishMu_);
  uint64_t id = nextID_++;
  if (Snapshot now = current_.load(); since && since != now) {
    notifying_.store(std::this_thread::get_id());
    logging::CarryOn(logger_, logging::Level::Error, "Configuration subscriber failed", [&] { fn(*since, now); },
                     {logging::Uint("subscription", id)});
    notifying_.store(std::thread::id{});
  }
  // Added under the lock that covered the catch-up call, so no publication falls between the two.
  subscribers_.emplace_back(id, std::move(fn));
  return Subscription(this, id);
}

void Store::unsubscribe(uint64_t id) {
  base::MutexLock lock(&publishMu_);
  std::erase_if(subscribers_, [id](const auto& s) { return s.first == id; });
}

Store::Subscription& Store::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    store_ = o.store_;
    id_ = o.id_;
    o.store_ = nullptr;
  }
  return *this;
}

void Store::Subscription::Reset() {
  // Moved-from and already reset subscriptions have no store, so a repeated Reset does nothing.
  if (store_ == nullptr) return;
  store_->unsubscribe(id_);
  store_ = nullptr;
}

}  // namespace torvane::config
