#include "config/schema.h"

namespace torvane::config::schema {
namespace {

#define F(section, key, kind, member)                                               \
  Field {                                                                           \
    section, key, Kind::kind, [](Config& c) -> void* { return &c.member; }, #member \
  }
// An Int field whose value must lie within [lo, hi].
#define R(section, key, member, lo, hi)                                                    \
  Field {                                                                                  \
    section, key, Kind::Int, [](Config& c) -> void* { return &c.member; }, #member, lo, hi \
  }

constexpr int64_t kPortMax = 65535;
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

const Field kFields[] = {
    F("", "setup_complete", Bool, SetupComplete),
    F("", "mode", String, Mode),
    F("edge", "name", String, Edge.Name),
    F("edge", "region", String, Edge.Region),
    F("edge", "datacenter", String, Edge.Datacenter),
    F("edge", "latitude", Float, Edge.Latitude),
    F("edge", "longitude", Float, Edge.Longitude),
    F("edge", "public_addr", String, Edge.PublicAddr),
    F("redis", "enabled", Bool, Redis.Enabled),
    F("redis", "host", String, Redis.Host),
    R("redis", "port", Redis.Port, 1, kPortMax),
    F("redis", "password", String, Redis.Password),
    R("redis", "db", Redis.DB, 0, kIntMax),
    F("redis", "key_prefix", String, Redis.KeyPrefix),
    F("peer", "enabled", Bool, Peer.Enabled),
    R("peer", "listen_port", Peer.ListenPort, 0, kPortMax),
    F("peer", "peers", Strings, Peer.Peers),
    F("peer", "shared_key", String, Peer.SharedKey),
    F("mesh", "enabled", Bool, Mesh.Enabled),
    F("mesh", "bind_addr", String, Mesh.BindAddr),
    R("mesh", "bind_port", Mesh.BindPort, 0, kPortMax),
    F("mesh", "seed_nodes", Strings, Mesh.SeedNodes),
    F("mesh", "encryption_key", String, Mesh.EncryptionKey),
    R("api", "port", API.Port, 0, kPortMax),
    F("database", "path", String, Database.Path),
    F("logging", "level", String, Logging.Level),
    F("logging", "format", String, Logging.Format),
    F("logging", "file", String, Logging.File),
    F("update", "enabled", Bool, Update.Enabled),
    R("update", "check_interval", Update.CheckInterval, 1, kIntMax),
    F("update", "max_concurrent", Int, Update.MaxConcurrent),
    F("update", "staging_dir", String, Update.StagingDir),
    F("update", "binary_path", String, Update.BinaryPath),
    F("update", "service_name", String, Update.ServiceName),
    F("update", "allow_downgrade", Bool, Update.AllowDowngrade),
    F("update", "public_key", String, Update.PublicKey),
    F("ipfix", "enabled", Bool, IPFIX.Enabled),
    F("ipfix", "listen_addr", String, IPFIX.ListenAddr),
    F("ipfix", "fallback_record_size", Int, IPFIX.FallbackRecordSize),
    F("ipfix", "fallback_template_id", U16, IPFIX.FallbackTemplateID),
    F("ipfix", "fallback_domain_id", U32, IPFIX.FallbackDomainID),
    F("ipfix", "our_interfaces", U32s, IPFIX.OurInterfaces),
    F("ipfix", "allowed_exporters", Strings, IPFIX.AllowedExporters),
    F("ipfix", "sampling_rate", U32, IPFIX.SamplingRate),
    F("ipfix", "handler_shards", Int, IPFIX.HandlerShards),
    F("detection", "enabled", Bool, Detection.Enabled),
    F("detection", "aggregation_window", Int, Detection.AggregationWindow),
    F("detection", "baseline_alpha", Float, Detection.BaselineAlpha),
    F("detection", "min_baseline_samples", Int, Detection.MinBaselineSamples),
    F("detection", "early_detect_min_samples", Int, Detection.EarlyDetectMinSamples),
    F("detection", "packet_rate_z", Float, Detection.PacketRateZ),
    F("detection", "min_packet_rate", U64, Detection.MinPacketRate),
    F("detection", "min_duration", Int, Detection.MinDuration),
    F("detection", "auto_mitigate", Bool, Detection.AutoMitigate),
    F("detection", "fast_detect_enabled", Bool, Detection.FastDetectEnabled),
    F("detection", "fast_detect_multiplier", Float, Detection.FastDetectMultiplier),
    F("detection", "fast_detect_absolute_pps", U64, Detection.FastDetectAbsolutePPS),
    F("detection", "baseline_persistence", Bool, Detection.BaselinePersistence),
    F("detection", "baseline_save_interval", Int, Detection.BaselineSaveInterval),
    F("detection", "baseline_max_age_hours", Int, Detection.BaselineMaxAgeHours),
    F("webhooks", "enabled", Bool, Webhooks.Enabled),
    F("webhooks", "max_retries", Int, Webhooks.MaxRetries),
    F("webhooks", "signature_header", String, Webhooks.SignatureHeader),
    F("ip_history", "enabled", Bool, IPHistory.Enabled),
    F("ip_history", "top_n_per_minute", Int, IPHistory.TopNPerMinute),
    F("ip_history", "retention_1m_hours", Int, IPHistory.Retention1m),
    F("ip_history", "retention_5m_days", Int, IPHistory.Retention5m),
    F("ip_history", "retention_1h_days", Int, IPHistory.Retention1h),
    F("ip_history", "retention_1d_days", Int, IPHistory.Retention1d),
    F("network", "prefixes", Strings, Network.Prefixes),
    F("network", "direction_mode", String, Network.DirectionMode),
    F("network", "auto_protect_mode", String, Network.AutoProtectMode),
    F("bgp", "enabled", Bool, BGP.Enabled),
    F("bgp", "local_asn", U32, BGP.LocalASN),
    F("bgp", "router_id", String, BGP.RouterID),
    F("bgp", "neighbors", Strings, BGP.Neighbors),
    R("bgp", "listen_port", BGP.ListenPort, -1, kPortMax),
    R("bgp", "hold_time", BGP.HoldTime, 0, kPortMax),
    F("scrubbing", "enabled", Bool, Scrubbing.Enabled),
    F("scrubbing", "default_ttl_min", Int, Scrubbing.DefaultTTLMin),
    F("scrubbing", "max_rules_per_dest", Int, Scrubbing.MaxRulesPerDest),
    F("scrubbing", "refresh_interval", Int, Scrubbing.RefreshInterval),
    F("scrubbing", "stale_after_sec", Int, Scrubbing.StaleAfterSec),
    F("scrubbing", "rate_limit_bps", U64, Scrubbing.RateLimitBps),
    F("signatures", "enabled", Bool, Signatures.Enabled),
    F("signatures", "ai_enabled", Bool, Signatures.AIEnabled),
    F("signatures", "ai_provider", String, Signatures.AIProvider),
    F("signatures", "ai_api_key", String, Signatures.AIAPIKey),
    F("signatures", "ai_model", String, Signatures.AIModel),
    F("signatures", "ai_interval", Int, Signatures.AIInterval),
    F("signatures", "profile_ttl_days", Int, Signatures.ProfileTTLDays),
    F("signatures", "ai_base_url", String, Signatures.AIBaseURL),
};

#undef F
#undef R

}  // namespace

std::span<const Field> Fields() { return kFields; }

namespace {
template <class T>
bool same(const Field& f, const Config& a, const Config& b) {
  return f.Get<T>(a) == f.Get<T>(b);
}
}  // namespace

bool SameValue(const Field& f, const Config& a, const Config& b) {
  switch (f.kind) {
    case Kind::Bool:
      return same<bool>(f, a, b);
    case Kind::Int:
      return same<int64_t>(f, a, b);
    case Kind::Float:
      return same<double>(f, a, b);
    case Kind::U16:
      return same<uint16_t>(f, a, b);
    case Kind::U32:
      return same<uint32_t>(f, a, b);
    case Kind::U64:
      return same<uint64_t>(f, a, b);
    case Kind::String:
      return same<std::string>(f, a, b);
    case Kind::Strings:
      return same<std::vector<std::string>>(f, a, b);
    case Kind::U32s:
      return same<std::vector<uint32_t>>(f, a, b);
  }
  return false;
}

}  // namespace torvane::config::schema
