#include <memory>
#include <optional>

#include "base/encoding.h"
#include "api/middleware/middleware.h"
#include "base/text.h"
#include "models/user.h"
#include "netutil/addr_class.h"
#include "storage/api_keys_db.h"
#include "storage/interfaces.h"
#include "web/apikey.h"
#include "web/session.h"

namespace torvane::api::middleware {

namespace {
int64_t wallSecond(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}
}  // namespace

KeyUseRecorder::KeyUseRecorder(storage::APIKeyStore* store, logging::Logger logger, size_t maxQueued,
                               base::Clock& clock)
    : store_(store), logger_(std::move(logger)), maxQueued_(maxQueued), clock_(clock) {
  worker_ = std::jthread([this](std::stop_token st) { run(st); });
}

KeyUseRecorder::~KeyUseRecorder() { Stop(); }

void KeyUseRecorder::Record(const std::string& keyID) {
  {
    base::MutexLock lock(&mu_);
    if (stopped_ || queue_.size() >= maxQueued_) return;
    if (auto it = writtenSecond_.find(keyID); it != writtenSecond_.end() && it->second == wallSecond(clock_)) return;
    if (!queued_.insert(keyID).second) return;
    queue_.push_back(keyID);
  }
  cv_.notify_one();
}

void KeyUseRecorder::Stop() {
  {
    base::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void KeyUseRecorder::run(std::stop_token stop) {
  while (true) {
    std::string id;
    {
      base::CondVarLock lock(&mu_);
      cv_.wait(lock, stop, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty(); });
      if (queue_.empty()) return;  // stop requested and nothing left
      id = std::move(queue_.front());
      queue_.pop_front();
      queued_.erase(id);
    }
    const int64_t second = wallSecond(clock_);
    try {
      store_->UpdateLastUsed(id);
      base::MutexLock lock(&mu_);
      if (writtenSecond_.size() >= kMaxWrittenKeys) writtenSecond_.clear();
      writtenSecond_[id] = second;
    } catch (const std::exception& e) {
      // The last-use time is advisory; the request was served already.
      logger_.Debug("Failed to record API key use", {logging::Err(e)});
    }
  }
}

KeyCheckThrottle::KeyCheckThrottle(base::Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

KeyCheckThrottle::Entry& KeyCheckThrottle::entryForLocked(const std::string& addr, base::SteadyTime now) {
  auto it = entries_.find(addr);
  if (it != entries_.end()) return it->second;
  if (entries_.size() >= limits_.MaxAddresses) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.start >= limits_.Window; });
    if (entries_.size() >= limits_.MaxAddresses) return overflow_;
  }
  return entries_[addr];
}

bool KeyCheckThrottle::Begin(const std::string& addr, base::Duration& retryAfter) {
  auto now = clock_.SteadyNow();
  base::MutexLock lock(&mu_);
  Entry& e = entryForLocked(addr, now);
  if (e.count == 0 || now - e.start >= limits_.Window) {
    e.count = 0;
    e.start = now;
  }
  if (e.count >= limits_.Failures) {
    retryAfter = limits_.Window - (now - e.start);
    return false;
  }
  ++e.count;
  return true;
}

void KeyCheckThrottle::Succeeded(const std::string& addr) {
  base::MutexLock lock(&mu_);
  auto it = entries_.find(addr);
  Entry& e = it != entries_.end() ? it->second : overflow_;
  if (e.count > 0) --e.count;
}

namespace {
// A slot's mutex is taken in Enter and let go when its Held ends: no
// scope the analysis could follow.
void holdSlot(base::Mutex& m) ABSL_NO_THREAD_SAFETY_ANALYSIS { m.Lock(); }
void releaseSlot(base::Mutex& m) ABSL_NO_THREAD_SAFETY_ANALYSIS { m.Unlock(); }
}  // namespace

std::unique_ptr<SameKeyGate::Held> SameKeyGate::Enter(const std::string& digest) {
  std::shared_ptr<Held::Slot> slot;
  {
    base::MutexLock lock(&mu_);
    auto& s = slots_[digest];
    if (!s) s = std::make_shared<Held::Slot>();
    ++s->users;
    slot = s;
  }
  holdSlot(slot->m);
  return std::unique_ptr<Held>(new Held(*this, digest, std::move(slot)));
}

SameKeyGate::Held::~Held() {
  releaseSlot(slot_->m);
  base::MutexLock lock(&gate_.mu_);
  if (--slot_->users == 0) gate_.slots_.erase(digest_);
}

namespace {

// The credentials of an Authorization header with the Bearer scheme, whose
// name is matched without regard to case (RFC 9110 section 11.1); nullopt
// for another scheme or none.
std::optional<std::string_view> bearerCredentials(std::string_view auth) {
  constexpr std::string_view kScheme = "Bearer";
  if (auth.size() <= kScheme.size() || auth[kScheme.size()] != ' ' ||
      !base::EqualFold(auth.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  return base::TrimSpace(auth.substr(kScheme.size() + 1));
}

bool mayChange(const std::string& role) { return role == models::UserRoleAdmin || role == models::UserRoleOperator; }

void admit(http::Context& c, const std::string& keyID, const std::string& userID, const std::string& role,
           KeyUseRecorder* uses) {
  c.Set("api_key", keyID);
  c.Set("api_key_role", role);
  c.Set("api_key_user_id", userID);
  if (uses) uses->Record(keyID);
}

// A key acts for its owner as the owner is now: not at all for an account
// disabled or removed, and with no more than the owner's role. Read on
// every request, remembered keys included (as a session reads its user):
// operators change accounts in the database file itself while the node
// runs, and nothing tells the node. The role the key may use; else the
// refusal is answered. (A remembered key reads the same in one statement
// with its own row: APIKeyStore::GetStanding.)
std::optional<std::string> ownerRole(http::Context& c, const models::APIKey& rec, storage::UserStorer* users) {
  std::optional<models::User> owner;
  if (users) {
    try {
      owner = users->Get(rec.UserID);
    } catch (const std::exception& e) {
      c.AddError(std::string("api key owner lookup: ") + e.what());
      owner.reset();
    }
  }
  if (!owner || !owner->Active) {
    c.AbortWithError(401, "API key owner is disabled or removed");
    return std::nullopt;
  }
  return models::LesserRole(rec.Role, owner->Role);
}

// Proves a key the store does not remember: lookup by prefix, then bcrypt.
// The record on success; else the refusal is answered.
std::optional<models::APIKey> proveKey(http::Context& c, std::string_view key, storage::APIKeyStore& keys,
                                       base::Clock& clock) {
  std::optional<models::APIKey> rec;
  try {
    rec = keys.GetByPrefix(web::APIKeyLookupPrefix(key));
  } catch (const std::exception& e) {
    c.AddError(std::string("api key lookup: ") + e.what());
    rec.reset();
  }
  if (!rec) {
    c.AbortWithError(401, "invalid API key");
    return std::nullopt;
  }
  auto raw = base::HexDecode(key.substr(3));
  if (!raw || !web::CheckAPIKeyBytes(*raw, rec->KeyHash)) {
    c.AbortWithError(401, "invalid API key");
    return std::nullopt;
  }
  if (!rec->IsValid(clock.Now())) {
    c.AbortWithError(401, "API key is revoked or expired");
    return std::nullopt;
  }
  return rec;
}

// A remembered key's role (admitted), a refusal (answered), or nothing
// when the store does not remember that key.
std::optional<std::optional<std::string>> fromMemory(http::Context& c, const std::string& digest,
                                                     storage::APIKeyStore& keys, KeyUseRecorder* uses,
                                                     base::Clock& clock) {
  auto known = keys.FindVerified(digest);
  if (!known) return std::nullopt;
  // The key's own row and its owner as the file holds them now: a key
  // revoked, deleted, given another role, owner or hash, or an owner
  // demoted, disabled or removed there by a script holds at the next
  // request, as a change through the node's own stores does.
  std::optional<storage::APIKeyStore::Standing> now;
  try {
    now = keys.GetStanding(known->ID);
  } catch (const std::exception& e) {
    c.AddError(std::string("api key lookup: ") + e.what());
    c.AbortWithError(401, "invalid API key");
    return std::optional<std::string>();
  }
  if (!now || now->KeyHash != known->KeyHash || now->Revoked || (now->ExpiresAt && *now->ExpiresAt < clock.Now())) {
    keys.ForgetVerified(known->ID);
    c.AbortWithError(401, "API key is revoked or expired");
    return std::optional<std::string>();
  }
  if (!now->OwnerFound || !now->OwnerActive) {
    c.AbortWithError(401, "API key owner is disabled or removed");
    return std::optional<std::string>();
  }
  std::string role = models::LesserRole(now->Role, now->OwnerRole);
  admit(c, known->ID, now->UserID, role, uses);
  return std::optional<std::string>(std::move(role));
}

// Checks a presented key; the role on success, else the refusal is answered.
std::optional<std::string> checkKey(http::Context& c, std::string_view key, storage::APIKeyStore* keys,
                                    storage::UserStorer* users, KeyUseRecorder* uses, KeyCheckThrottle& throttle,
                                    SameKeyGate& gate, base::Clock& clock) {
  if (key.size() < web::kAPIKeyLookupLength || key.substr(0, 3) != web::kAPIKeyPrefix) {
    c.AbortWithError(401, "invalid API key format");
    return std::nullopt;
  }
  if (!keys) {
    c.AbortWithError(401, "invalid API key");
    return std::nullopt;
  }
  std::string digest = web::APIKeyDigest(key);
  if (auto r = fromMemory(c, digest, *keys, uses, clock)) return *r;
  auto held = gate.Enter(digest);
  if (auto r = fromMemory(c, digest, *keys, uses, clock)) return *r;  // proven meanwhile
  // Grouped as the login groups its clients: rotating through 127/8 or an
  // IPv6 /64 buys no further checks.
  const std::string client = netutil::ClientKey(c.ClientIP());
  base::Duration wait{};
  if (!throttle.Begin(client, wait)) {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    c.Header("Retry-After", std::to_string(std::max<int64_t>(seconds, 1)));
    c.AbortWithError(429, "too many failed API key checks");
    return std::nullopt;
  }
  uint64_t generation = keys->VerifiedGeneration();
  auto rec = proveKey(c, key, *keys, clock);
  if (!rec) return std::nullopt;
  auto role = ownerRole(c, *rec, users);
  if (!role) return std::nullopt;
  throttle.Succeeded(client);
  // Remembered with its own role: the owner's is read again at every use.
  keys->RememberVerified(digest, *rec, generation);
  admit(c, rec->ID, rec->UserID, *role, uses);
  return role;
}

}  // namespace

http::HandlerFunc APIAccessAuth(storage::APIKeyStore* keys, storage::UserStorer* users, const web::Sessions* sessions,
                                KeyUseRecorder* uses, base::Clock& clock) {
  auto throttle = std::make_shared<KeyCheckThrottle>(clock);
  auto gate = std::make_shared<SameKeyGate>();
  return [keys, users, sessions, uses, throttle, gate, &clock](http::Context& c) {
    std::string auth = c.GetHeader("Authorization");
    std::string role;
    if (auto credentials = bearerCredentials(auth)) {
      auto r = checkKey(c, *credentials, keys, users, uses, *throttle, *gate, clock);
      if (!r) return;
      role = *r;
    } else {
      std::optional<web::SessionUser> user;
      if (sessions) user = sessions->ValidateSession(c).User;
      if (!user) {
        c.AbortWithError(401, "authentication required");
        return;
      }
      // A browser sends the cookie with cross-site form posts too; such a
      // form cannot send a JSON body type, so requiring one keeps it out.
      if (c.Method() != "GET" && c.Method() != "HEAD" && c.ContentType() != "application/json") {
        c.AbortWithError(415, "Content-Type must be application/json");
        return;
      }
      role = user->Role;
      c.Set("user", *user);
      c.Set("session_role", user->Role);
    }
    if (!mayChange(role) && c.Method() != "GET" && c.Method() != "HEAD") {
      c.AbortWithError(403, "Permission denied");
      return;
    }
    c.Next();
  };
}

}  // namespace torvane::api::middleware
