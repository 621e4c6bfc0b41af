#include "update/coordinator.h"

#include <chrono>
#include <ctime>

#include "base/error.h"
#include "redis/redis.h"
#include "resp/client.h"

namespace torvane::update {
namespace {

using std::chrono::seconds;
constexpr auto kTimeout = seconds(5);
constexpr auto kLockExpiry = seconds(300);
constexpr auto kStateExpiry = seconds(1800);

// cjson writes an empty table as {}; lists go out as null when empty, which
// readers take as an empty list.
constexpr const char* kLuaHelpers = R"lua(
local function list(t) if t == nil or t == cjson.null or next(t) == nil then return cjson.null end return t end
local function len(t) if t == nil or t == cjson.null then return 0 end return #t end
local function save(key, st)
  st.completed = list(st.completed); st.failed = list(st.failed); st.update_order = list(st.update_order)
  redis.call('SET', key, cjson.encode(st), 'EX', 1800)
end
local function position(st, name)
  if st.update_order == nil or st.update_order == cjson.null then return nil end
  for i, v in ipairs(st.update_order) do if v == name then return i - 1 end end
  return nil
end
)lua";

// KEYS: state, edge claim. ARGV: edge name. Returns the slot, or -1.
const std::string kClaimScript = std::string(kLuaHelpers) + R"lua(
local raw = redis.call('GET', KEYS[1])
if not raw then return redis.error_reply('get update state: no update state stored') end
local st = cjson.decode(raw)
if st.status ~= 'pending' and st.status ~= 'in_progress' then return -1 end
local i = position(st, ARGV[1])
if i == nil then return -1 end
if i < st.current_slot or i >= st.current_slot + st.max_concurrent then return -1 end
if len(st.completed) + len(st.failed) >= len(st.update_order) then return -1 end
if not redis.call('SET', KEYS[2], 'in_progress', 'NX', 'EX', 1800) then return -1 end
st.status = 'in_progress'
save(KEYS[1], st)
return i
)lua";

// KEYS: state, edge claim. ARGV: edge name, "completed" or "failed",
// error text, now, edge status JSON. Returns 1 when accepted, 0 when not.
const std::string kReportScript = std::string(kLuaHelpers) + R"lua(
local raw = redis.call('GET', KEYS[1])
if not raw then return 0 end
if redis.call('GET', KEYS[2]) ~= 'in_progress' then return 0 end
local st = cjson.decode(raw)
if position(st, ARGV[1]) == nil then return 0 end
if st.completed == nil or st.completed == cjson.null then st.completed = {} end
if st.failed == nil or st.failed == cjson.null then st.failed = {} end
if ARGV[2] == 'completed' then table.insert(st.completed, ARGV[1]) else table.insert(st.failed, ARGV[1]) end
st.current_slot = st.current_slot + 1
if #st.completed + #st.failed >= len(st.update_order) then st.status = ARGV[2] end
redis.call('SET', KEYS[2], ARGV[5], 'EX', 1800)
save(KEYS[1], st)
return 1
)lua";

void readList(const base::Json& j, const char* key, std::vector<std::string>& out) {
  if (!j.contains(key) || j[key].is_null()) return;
  if (j[key].is_object() && j[key].empty()) return;
  if (!base::ReadStrings(j, key, out)) throw base::Error(std::string("unmarshal update state: bad ") + key);
}

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

base::Json ToJson(const UpdateState& s) {
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? base::Json(nullptr) : base::Json(v); };
  base::Json j;
  j["target_version"] = s.TargetVersion;
  j["source_edge"] = s.SourceEdge;
  j["source_addr"] = s.SourceAddr;
  j["sha256"] = s.SHA256;
  j["binary_size"] = s.BinarySize;
  j["update_order"] = list(s.UpdateOrder);
  j["current_slot"] = s.CurrentSlot;
  j["max_concurrent"] = s.MaxConcurrent;
  j["completed"] = list(s.Completed);
  j["failed"] = list(s.Failed);
  j["status"] = s.Status;
  j["created_at"] = s.CreatedAt;
  return j;
}

UpdateState UpdateStateFromJson(std::string_view text) {
  auto j = base::TryParse(text);
  if (!j || !j->is_object()) throw base::Error("unmarshal update state: not a JSON object");
  UpdateState s;
  base::ReadString(*j, "target_version", s.TargetVersion);
  base::ReadString(*j, "source_edge", s.SourceEdge);
  base::ReadString(*j, "source_addr", s.SourceAddr);
  base::ReadString(*j, "sha256", s.SHA256);
  base::ReadInt(*j, "binary_size", s.BinarySize);
  readList(*j, "update_order", s.UpdateOrder);
  base::ReadInt(*j, "current_slot", s.CurrentSlot);
  base::ReadInt(*j, "max_concurrent", s.MaxConcurrent);
  readList(*j, "completed", s.Completed);
  readList(*j, "failed", s.Failed);
  base::ReadString(*j, "status", s.Status);
  base::ReadInt(*j, "created_at", s.CreatedAt);
  return s;
}

Coordinator::Coordinator(std::string edgeName, redis::RedisClient* redis, const logging::Logger& logger)
    : edgeName_(std::move(edgeName)), redis_(redis), logger_(logger.Component("update-coordinator")) {}

bool Coordinator::CreateUpdateState(UpdateState state) {
  bool locked = false;
  try {
    locked = redis_->SetNX(kTimeout, "update:lock", edgeName_, kLockExpiry);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("acquire update lock", e);
  }
  if (!locked) return false;
  // A live state stands; one that cannot be read at all is no reason to
  // start another update, and the lock goes with the attempt.
  std::optional<std::string> stored;
  try {
    stored = redis_->Get(kTimeout, "update:state");
  } catch (const std::exception& e) {
    releaseLock();
    throw base::Error::Wrap("get update state", e);
  }
  if (stored) {
    try {
      if (UpdateStateFromJson(*stored).Live()) {
        releaseLock();
        return false;
      }
    } catch (const std::exception& e) {
      logger_.Warn("Replacing an unreadable update state", {logging::Err(e)});
    }
  }
  state.CreatedAt = now();
  state.Status = "pending";
  state.Completed.clear();
  state.Failed.clear();
  if (state.MaxConcurrent < 1) state.MaxConcurrent = 1;
  try {
    redis_->Set(kTimeout, "update:state", base::Dump(ToJson(state)), kStateExpiry);
  } catch (const std::exception& e) {
    releaseLock();
    throw base::Error::Wrap("set update state", e);
  }
  logger_.Info("Created update state", {logging::String("target_version", state.TargetVersion),
                                        logging::Int("edge_count", static_cast<int64_t>(state.UpdateOrder.size()))});
  return true;
}

std::optional<UpdateState> Coordinator::GetUpdateState() {
  std::optional<std::string> text;
  try {
    text = redis_->Get(kTimeout, "update:state");
  } catch (const std::exception& e) {
    throw base::Error::Wrap("get update state", e);
  }
  if (!text) return std::nullopt;
  return UpdateStateFromJson(*text);
}

// The lock is left to expire when it cannot be deleted; that only holds
// back the next creation for its 300 seconds.
void Coordinator::releaseLock() {
  try {
    redis_->Delete(kTimeout, {"update:lock"});
  } catch (const std::exception& e) {
    logger_.Warn("Failed to release the update lock", {logging::Err(e)});
  }
}

bool Coordinator::ClaimSlot() {
  resp::Reply r;
  try {
    r = redis_->Eval(kTimeout, kClaimScript, {"update:state", "update:edge:" + edgeName_}, {edgeName_});
  } catch (const std::exception& e) {
    throw base::Error::Wrap("claim edge slot", e);
  }
  if (r.type != resp::Reply::Type::Integer || r.integer < 0) return false;
  logger_.Info("Claimed update slot", {logging::Int("slot", r.integer)});
  return true;
}

bool Coordinator::report(const std::string& status, const std::string& error) {
  base::Json edge;
  edge["edge"] = edgeName_;
  edge["status"] = status;
  edge["version"] = "";
  if (!error.empty()) edge["error"] = error;
  edge["updated_at"] = now();
  auto r = redis_->Eval(kTimeout, kReportScript, {"update:state", "update:edge:" + edgeName_},
                        {edgeName_, status, error, std::to_string(now()), base::Dump(edge)});
  bool accepted = r.type == resp::Reply::Type::Integer && r.integer == 1;
  if (accepted && status == "completed") {
    try {
      auto st = GetUpdateState();
      if (st && !st->Live())
        logger_.Info("Rolling update completed", {logging::Int("completed", static_cast<int64_t>(st->Completed.size())),
                                                  logging::Int("failed", static_cast<int64_t>(st->Failed.size()))});
    } catch (const std::exception& e) {
      // The report itself went in; only its summary line is missing.
      logger_.Warn("Failed to read the update state after the report", {logging::Err(e)});
    }
  }
  return accepted;
}

bool Coordinator::HoldsClaim() {
  try {
    return redis_->Get(kTimeout, "update:edge:" + edgeName_) == "in_progress";
  } catch (const std::exception& e) {
    // Unknown counts as not held: a failed start is then not reported now,
    // and the claim's own expiry ends it.
    logger_.Warn("Failed to read update claim", {logging::Err(e)});
    return false;
  }
}

bool Coordinator::ReportSuccess() { return report("completed", ""); }
bool Coordinator::ReportFailure(const std::string& error) { return report("failed", error); }

}  // namespace torvane::update
