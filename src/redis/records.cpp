#include "redis/records.h"

#include "base/error.h"
#include "base/json.h"
#include "base/net.h"

namespace torvane::redis {

base::Json ToJson(const PeerInfo& p) {
  base::Json j;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["region"] = p.Region;
  j["last_seen"] = p.LastSeen;
  return j;
}

std::optional<PeerInfo> PeerInfoFromJson(std::string_view text) {
  auto j = base::TryParse(text);
  if (!j || !j->is_object()) return std::nullopt;
  PeerInfo p;
  base::ReadString(*j, "host", p.Host);
  base::ReadInt(*j, "port", p.Port);
  base::ReadString(*j, "region", p.Region);
  base::ReadInt(*j, "last_seen", p.LastSeen);
  return p;
}

base::Json ToJson(const EdgeStatus& s) {
  base::Json j;
  j["name"] = s.Name;
  j["region"] = s.Region;
  j["online"] = s.Online;
  j["active_blocks"] = s.ActiveBlocks;
  j["router_connected"] = s.RouterConnected;
  j["uptime"] = s.Uptime;
  j["version"] = s.Version;
  j["last_seen"] = s.LastSeen;
  return j;
}

namespace {

// The member when present and not null; throws when it has another kind
// than `want` accepts, which `expected` names.
const base::Json* member(const base::Json& obj, const char* key, bool (base::Json::*want)() const noexcept,
                         const char* expected) {
  const base::Json* v = base::Member(obj, key);
  if (v == nullptr) return nullptr;
  if (!(v->*want)()) throw base::Error(base::FieldTypeError(key, expected, *v));
  return v;
}

void readText(const base::Json& obj, const char* key, std::string& out) {
  if (const auto* v = member(obj, key, &base::Json::is_string, "a string")) out = v->get<std::string>();
}

}  // namespace

Command ParseCommand(std::string_view payload) {
  base::Json j = base::Parse(payload);
  if (!j.is_object()) {
    throw base::Error(base::FieldTypeError("", "a command object", j));
  }
  Command c;
  readText(j, "action", c.Action);
  readText(j, "target_ip", c.TargetIP);
  readText(j, "mode", c.Mode);
  readText(j, "request_id", c.RequestID);
  if (const auto* list = member(j, "source_ips", &base::Json::is_array, "a list of strings")) {
    c.SourceIPs.reserve(list->size());
    for (const auto& s : *list) {
      if (s.is_null()) {
        c.SourceIPs.emplace_back();
      } else if (s.is_string()) {
        c.SourceIPs.push_back(s.get<std::string>());
      } else {
        throw base::Error(
            base::FieldTypeError("source_ips[" + std::to_string(c.SourceIPs.size()) + "]", "a string", s));
      }
    }
  }
  if (const auto* ts = member(j, "timestamp", &base::Json::is_number_integer, "an integer")) {
    if (ts->is_number_unsigned() && ts->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw base::Error("invalid value for field timestamp: out of range");
    }
    c.Timestamp = ts->get<int64_t>();
  }
  return c;
}

std::string PublicHost(std::string_view addr) {
  const auto hp = base::SplitHostPort(addr);
  return hp ? hp->host : std::string(addr);
}

std::string LogText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace torvane::redis
