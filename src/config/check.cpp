#include "config/check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "config/schema.h"
#include "netutil/addr_class.h"
#include "netutil/cidr.h"

namespace torvane::config {
namespace {

using schema::Kind;

std::string keyOf(const schema::Field& f) {
  return f.section.empty() ? std::string(f.key) : std::string(f.section) + "." + std::string(f.key);
}

// The cap of a list setting; 0 for a field that is no capped list.
size_t capOf(const schema::Field& f) {
  const std::string k = keyOf(f);
  if (k == "peer.peers") return kMaxPeers;
  if (k == "mesh.seed_nodes") return kMaxSeedNodes;
  if (k == "bgp.neighbors") return kMaxNeighbors;
  if (k == "network.prefixes") return kMaxNetworkPrefixes;
  if (k == "ipfix.our_interfaces") return kMaxInterfaces;
  if (k == "ipfix.allowed_exporters") return kMaxAllowedExporters;
  return 0;
}

std::string shown(const schema::Field& f, const Config& cfg) {
  if (f.kind == Kind::Int) return std::to_string(f.Get<int64_t>(cfg));
  if (f.kind == Kind::String) return "\"" + f.Get<std::string>(cfg) + "\"";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f.Get<double>(cfg));
  return std::string(buf, r.ptr);
}

void fieldProblems(const Config& cfg, std::vector<std::string>& out) {
  for (const auto& f : schema::Fields()) {
    if (!f.Holds(cfg)) {
      // "1 to 65535" and "-90 to 90" are spans; "0 or more" and "above 0"
      // read on their own; a text is none of its set ("one of a, b").
      const bool span = (f.Ranged() && f.max != std::numeric_limits<int64_t>::max()) || (f.Bounded() && f.lowIncluded);
      const std::string how = f.kind == Kind::String ? " is n" : span ? " is not within " : " is not ";
      out.push_back(keyOf(f) + ": " + shown(f, cfg) + how + f.Takes());
    }
    if (size_t cap = capOf(f)) {
      size_t n = f.kind == Kind::Strings ? f.Get<std::vector<std::string>>(cfg).size()
                                         : f.Get<std::vector<uint32_t>>(cfg).size();
      if (n > cap) out.push_back(keyOf(f) + ": " + std::to_string(n) + " entries, at most " + std::to_string(cap));
    }
  }
}

// The router id is the next hop of every route the node announces (its
// blackholes with community 65535:666 and local preference 100): an
// address no router takes as a next hop turns every announcement into a
// withdraw there, while the node counts the route as announced.
void bgpProblems(const Config& cfg, std::vector<std::string>& out) {
  // RFC 4271 takes a hold time of 0 or at least 3 seconds; 0 means 90.
  if (cfg.BGP.HoldTime == 1 || cfg.BGP.HoldTime == 2)
    out.push_back("bgp.hold_time: " + std::to_string(cfg.BGP.HoldTime) + " is not 0 or within 3 to 65535");
  const std::string& id = cfg.BGP.RouterID;
  if (id.empty()) return;
  if (auto why = netutil::NextHopRefusal(id))
    out.push_back("bgp.router_id: \"" + id + "\" " + *why +
                  "; it is the next hop of every blackhole route and must be an IPv4 unicast address of this node");
}

// Each refused entry up to a few, then how many more: a pasted list of
// thousands makes one readable answer.
void prefixProblems(const Config& cfg, std::vector<std::string>& out) {
  constexpr size_t kShown = 8;
  size_t refused = 0;
  for (const auto& entry : cfg.Network.Prefixes) {
    auto e = netutil::NetworkPrefixEntryError(entry);
    if (!e) continue;
    if (++refused <= kShown) out.push_back("network.prefixes: " + *e);
  }
  if (refused > kShown)
    out.push_back("network.prefixes: " + std::to_string(refused - kShown) + " more entries refused");
}

// The same rules and texts as validate, which the loader applies once the
// setup is complete.
void setupProblems(const Config& cfg, std::vector<std::string>& out) {
  if (!cfg.SetupComplete) return;
  if (cfg.Redis.Enabled && cfg.Redis.Host.empty()) out.push_back("redis.host is required when redis is enabled");
  if (cfg.Detection.Enabled && !cfg.IPFIX.Enabled) out.push_back("detection.enabled requires ipfix.enabled");
  if (cfg.Edge.Name.empty()) out.push_back("edge.name is required");
}

[[noreturn]] void refuse(const std::vector<std::string>& problems) { throw base::Error(ValidationText(problems)); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

bool loopbackHost(const std::string& host) { return lower(host) == "localhost" || netutil::IsLoopbackText(host); }

bool safeAIBaseURL(const std::string& url) {
  const std::string l = lower(url);
  if (l.rfind("https://", 0) == 0) return l.size() > 8;
  if (l.rfind("http://", 0) == 0) return loopbackHost(base::URLHost(url));
  return false;
}

// A systemd unit name as the restart command takes it: no option, no path,
// nothing a shell or systemctl would read as more than one name.
bool validServiceName(const std::string& name) {
  if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char ch : name) {
    if (!std::isalnum(ch) && ch != '@' && ch != '.' && ch != '_' && ch != ':' && ch != '-') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> Problems(const Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.Mode.empty() && cfg.Mode != "standalone" && cfg.Mode != "sensor" && cfg.Mode != "controller")
    out.push_back("mode: \"" + cfg.Mode + "\" is none of standalone, sensor, controller");
  fieldProblems(cfg, out);
  prefixProblems(cfg, out);
  bgpProblems(cfg, out);
  if (!validServiceName(cfg.Update.ServiceName))
    out.push_back("update.service_name: \"" + cfg.Update.ServiceName +
                  "\" is not a service name (letters, digits and @._:- only, starting with a letter or digit)");
  // A name that is no header name (a CR or LF in it, say) would fail every
  // signed delivery; empty means the default name.
  if (!cfg.Webhooks.SignatureHeader.empty() && !base::IsHTTPToken(cfg.Webhooks.SignatureHeader))
    out.push_back("webhooks.signature_header: is not an HTTP header name (letters, digits and !#$%&'*+-.^_`|~ only)");
  setupProblems(cfg, out);
  return out;
}

void Check(const Config& cfg) {
  auto problems = Problems(cfg);
  if (!problems.empty()) refuse(problems);
}

std::string ValidationText(const std::vector<std::string>& problems) {
  std::string text;
  for (const auto& p : problems) text += (text.empty() ? "" : "; ") + p;
  return "validation errors: " + text;
}

std::vector<std::string> EditProblems(const Config& running, const Config& next) {
  std::vector<std::string> out;
  // Where the node writes, what it runs and what it restarts, and whether
  // it may go back to an older release, are the machine's business: only
  // its configuration file sets them.
  auto fixed = [&](const char* key, const std::string& was, const std::string& now) {
    if (was != now) out.push_back(std::string(key) + " is changed in the configuration file only");
  };
  fixed("logging.file", running.Logging.File, next.Logging.File);
  fixed("database.path", running.Database.Path, next.Database.Path);
  fixed("update.staging_dir", running.Update.StagingDir, next.Update.StagingDir);
  fixed("update.binary_path", running.Update.BinaryPath, next.Update.BinaryPath);
  fixed("update.service_name", running.Update.ServiceName, next.Update.ServiceName);
  fixed("update.public_key", running.Update.PublicKey, next.Update.PublicKey);
  // Letting the node install older releases reopens what an update closed.
  fixed("update.allow_downgrade", running.Update.AllowDowngrade ? "true" : "false",
        next.Update.AllowDowngrade ? "true" : "false");
  if (next.Signatures.AIBaseURL != running.Signatures.AIBaseURL && !next.Signatures.AIBaseURL.empty() &&
      !safeAIBaseURL(next.Signatures.AIBaseURL))
    out.push_back("signatures.ai_base_url must be an https URL, or http to a loopback address");
  // Port 0 loads (tests and tools use it), but a node told so by an editor
  // would come back on a random port that nobody can find.
  auto listener = [&](const char* key, int64_t was, int64_t now) {
    if (now == 0 && was != 0) out.push_back(std::string(key) + ": 0 is not within 1 to 65535");
  };
  listener("api.port", running.API.Port, next.API.Port);
  listener("peer.listen_port", running.Peer.ListenPort, next.Peer.ListenPort);
  // A file without a mode starts as standalone: an editor that cleared the
  // mode would turn a sensor or a controller into one at the next start.
  if (next.Mode.empty() && !running.Mode.empty()) out.push_back("mode: \"\" is none of standalone, sensor, controller");
  auto rest = Problems(next);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void CheckEdit(const Config& running, const Config& next) {
  auto out = EditProblems(running, next);
  if (!out.empty()) refuse(out);
}

std::vector<std::string> MovedSecretProblems(const Config& running, const Config& next, KeptSecrets kept) {
  std::vector<std::string> out;
  if (kept.redisPassword && !running.Redis.Password.empty() &&
      (next.Redis.Host != running.Redis.Host || next.Redis.Port != running.Redis.Port))
    out.push_back("redis.password must be entered again: the Redis host or port changed");
  if (kept.aiAPIKey && !running.Signatures.AIAPIKey.empty() &&
      (next.Signatures.AIProvider != running.Signatures.AIProvider ||
       next.Signatures.AIBaseURL != running.Signatures.AIBaseURL))
    out.push_back("signatures.ai_api_key must be entered again: the AI provider or base URL changed");
  return out;
}

}  // namespace torvane::config
