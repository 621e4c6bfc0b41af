/*
 * Holds the configuration's settings as one table and answers, for a single setting, whether its
 * value is within limits, how to word those limits and whether two records agree on it. A row ties
 * a section and key of the file to a member of Config through a getter that returns an untyped
 * pointer, and the row's kind tells which type to read there. The checks, the comparison and the
 * callers that walk the table all rest on that pairing, so a new setting needs a row whose kind
 * matches its member.
 */
#include "config/schema.h"

#include <algorithm>

#include "base/strconv.h"

namespace torvane::config::schema {
namespace {

// The getter captures nothing and returns the member's address inside the record it is handed, so
// one row serves every Config. Because void* drops the type, the compiler does not notice a kind
// that does not fit the member. #member keeps the member's path as text, such as
// "Edge.PublicAddr", which UnmaskURLs puts in its messages.
#define F(section, key, kind, member)                                               \
  Field {                                                                           \
    section, key, Kind::kind, [](Config& c) -> void* { return &c.member; }, #member \
  }
// An Int field whose value must lie within [lo, hi].
#define R(section, key, member, lo, hi)                                                    \
  Field {                                                                                  \
    section, key, Kind::Int, [](Config& c) -> void* { return &c.member; }, #member, lo, hi \
  }
// A count or a duration, which no formula takes below 0.
#define N(section, key, member) R(section, key, member, 0, kInt64Max)
// A String field that holds one of the texts of `set`.
#define E(section, key, member, set)                                                                             \
  Field {                                                                                                        \
    section, key, Kind::String, [](Config& c) -> void* { return &c.member; }, #member, kInt64Min, kInt64Max, set \
  }
// A Float field above `lo` (or from it, when `inc`) up to `hi`.
#define X(section, key, member, lo, inc, hi)                                                                        \
  Field {                                                                                                           \
    section, key, Kind::Float, [](Config& c) -> void* { return &c.member; }, #member, kInt64Min, kInt64Max, {}, lo, \
        inc, hi                                                                                                     \
  }

// Also the top of bgp.hold_time, which is no port, so a change here moves that limit as well.
constexpr int64_t kPortMax = 65535;
// 2147483647, far below what an int64_t can hold; it caps redis.db and update.check_interval.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
// Together with kInt64Max this spans every int64_t. E and X rows pass the pair only to reach the
// later members of Field, which are filled by position, so it rules no value out.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
// As the top of a range this means no upper limit: Takes compares with exactly this value to write
// "or more".
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Plays the same part for X rows, where Takes leaves out the upper limit when it meets this value.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The flow handler shards the collector runs at most (0 picks half the
// cores).
constexpr int64_t kMaxHandlerShards = 8;
// The longest detection window the engine keeps, in seconds (a year).
constexpr int64_t kMaxWindowSeconds = 365LL * 24 * 3600;

// The texts of the enumerated settings, as the components compare them.
constexpr std::string_view kLogLevels[] = {"debug", "info", "warn", "error"};
constexpr std::string_view kLogFormats[] = {"json", "console"};
constexpr std::string_view kDirectionModes[] = {"both", "inbound", "outbound"};
constexpr std::string_view kAutoProtectModes[] = {"null-route", "flowspec", "none"};
constexpr std::string_view kAIProviders[] = {"claude", "gemini"};

// RestartSettings reports settings in the order of these rows, so moving a row changes that
// output. A key renamed here must also be renamed in kImmediate (restart.cpp), or the setting is
// reported as waiting for a restart. Key and member may differ, as retention_1m_hours and
// IPHistory.Retention1m do. The section is empty for the top-level keys. Both ends of an R range
// are allowed: bgp.listen_port takes -1 and 65535 but not -2.
const Field kFields[] = {
    F("", "setup_complete", Bool, SetupComplete),
    F("", "mode", String, Mode),
    F("edge", "name", String, Edge.Name),
    F("edge", "region", String, Edge.Region),
    F("edge", "datacenter", String, Edge.Datacenter),
    X("edge", "latitude", Edge.Latitude, -90.0, true, 90.0),
    X("edge", "longitude", Edge.Longitude, -180.0, true, 180.0),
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
    E("logging", "level", Logging.Level, kLogLevels),
    E("logging", "format", Logging.Format, kLogFormats),
    F("logging", "file", String, Logging.File),
    F("update", "enabled", Bool, Update.Enabled),
    R("update", "check_interval", Update.CheckInterval, 1, kIntMax),
    N("update", "max_concurrent", Update.MaxConcurrent),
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
    R("ipfix", "handler_shards", IPFIX.HandlerShards, 0, kMaxHandlerShards),
    F("detection", "enabled", Bool, Detection.Enabled),
    R("detection", "aggregation_window", Detection.AggregationWindow, 1, kMaxWindowSeconds),
    X("detection", "baseline_alpha", Detection.BaselineAlpha, 0.0, false, 1.0),
    N("detection", "min_baseline_samples", Detection.MinBaselineSamples),
    N("detection", "early_detect_min_samples", Detection.EarlyDetectMinSamples),
    X("detection", "packet_rate_z", Detection.PacketRateZ, 0.0, false, kInf),
    F("detection", "min_packet_rate", U64, Detection.MinPacketRate),
    N("detection", "min_duration", Detection.MinDuration),
    F("detection", "auto_mitigate", Bool, Detection.AutoMitigate),
    F("detection", "fast_detect_enabled", Bool, Detection.FastDetectEnabled),
    X("detection", "fast_detect_multiplier", Detection.FastDetectMultiplier, 0.0, false, kInf),
    F("detection", "fast_detect_absolute_pps", U64, Detection.FastDetectAbsolutePPS),
    F("detection", "baseline_persistence", Bool, Detection.BaselinePersistence),
    N("detection", "baseline_save_interval", Detection.BaselineSaveInterval),
    N("detection", "baseline_max_age_hours", Detection.BaselineMaxAgeHours),
    F("webhooks", "enabled", Bool, Webhooks.Enabled),
    N("webhooks", "max_retries", Webhooks.MaxRetries),
    F("webhooks", "signature_header", String, Webhooks.SignatureHeader),
    F("ip_history", "enabled", Bool, IPHistory.Enabled),
    N("ip_history", "top_n_per_minute", IPHistory.TopNPerMinute),
    N("ip_history", "retention_1m_hours", IPHistory.Retention1m),
    N("ip_history", "retention_5m_days", IPHistory.Retention5m),
    N("ip_history", "retention_1h_days", IPHistory.Retention1h),
    N("ip_history", "retention_1d_days", IPHistory.Retention1d),
    F("network", "prefixes", Strings, Network.Prefixes),
    E("network", "direction_mode", Network.DirectionMode, kDirectionModes),
    E("network", "auto_protect_mode", Network.AutoProtectMode, kAutoProtectModes),
    F("bgp", "enabled", Bool, BGP.Enabled),
    F("bgp", "local_asn", U32, BGP.LocalASN),
    F("bgp", "router_id", String, BGP.RouterID),
    F("bgp", "neighbors", Strings, BGP.Neighbors),
    R("bgp", "listen_port", BGP.ListenPort, -1, kPortMax),
    R("bgp", "hold_time", BGP.HoldTime, 0, kPortMax),
    F("scrubbing", "enabled", Bool, Scrubbing.Enabled),
    N("scrubbing", "default_ttl_min", Scrubbing.DefaultTTLMin),
    N("scrubbing", "max_rules_per_dest", Scrubbing.MaxRulesPerDest),
    N("scrubbing", "refresh_interval", Scrubbing.RefreshInterval),
    N("scrubbing", "stale_after_sec", Scrubbing.StaleAfterSec),
    F("scrubbing", "rate_limit_bps", U64, Scrubbing.RateLimitBps),
    F("signatures", "enabled", Bool, Signatures.Enabled),
    F("signatures", "ai_enabled", Bool, Signatures.AIEnabled),
    E("signatures", "ai_provider", Signatures.AIProvider, kAIProviders),
    F("signatures", "ai_api_key", String, Signatures.AIAPIKey),
    F("signatures", "ai_model", String, Signatures.AIModel),
    N("signatures", "ai_interval", Signatures.AIInterval),
    N("signatures", "profile_ttl_days", Signatures.ProfileTTLDays),
    F("signatures", "ai_base_url", String, Signatures.AIBaseURL),
};

#undef F
#undef R
#undef N
#undef E
#undef X

}  // namespace

// The span views the static table without copying it, so references to its rows, like the one
// fieldOf returns, stay valid.
std::span<const Field> Fields() { return kFields; }

// Tests the first sort of limit that applies to the setting and lets one without limits pass. It
// looks at this one value only; rules that join several settings do not belong here.
bool Field::Holds(const Config& c) const {
  if (Ranged()) {
    // Reading an int64_t fits because the R and N macros fix the kind to Int.
    const int64_t v = Get<int64_t>(c);
    return v >= min && v <= max;
  }
  if (Bounded()) {
    const double v = Get<double>(c);
    // For detection.baseline_alpha, with low 0 left out and high 1, 0 fails, 0.05 and 1 pass and
    // 1.01 fails. edge.latitude includes its low end, so -90 passes.
    return (lowIncluded ? v >= low : v > low) && v <= high;  // false for NaN
  }
  if (kind == Kind::String && !oneOf.empty()) {
    const std::string& v = Get<std::string>(c);
    // The match is exact, so for logging.level "warn" passes while "WARN" and an empty text fail.
    return std::find(oneOf.begin(), oneOf.end(), v) != oneOf.end();
  }
  return true;
}

// Puts into words the limits that Holds tests, going through them in the same order. A new sort of
// limit has to be added to both, or the text and the test part ways.
std::string Field::Takes() const {
  if (Ranged()) {
    // An N row gives "0 or more", while redis.port, with both ends set, gives "1 to 65535".
    if (max == kInt64Max) return std::to_string(min) + " or more";
    return std::to_string(min) + " to " + std::to_string(max);
  }
  if (Bounded()) {
    // The rows that include their low end, latitude and longitude, both have a finite top, so
    // infinity is not looked for here.
    if (lowIncluded) return base::ShortestText(low) + " to " + base::ShortestText(high);
    // Has to come before the last form, which would otherwise name infinity as the upper limit of
    // detection.packet_rate_z.
    if (high == kInf) return "above " + base::ShortestText(low);
    return "above " + base::ShortestText(low) + " and at most " + base::ShortestText(high);
  }
  if (kind == Kind::String && !oneOf.empty()) {
    std::string out = "one of ";
    // The separator goes before each text but the first, which gives "one of json, console" for
    // logging.format. The conversion to std::string is needed because a const char* cannot be
    // added to a string_view.
    for (size_t i = 0; i < oneOf.size(); ++i) out += (i ? ", " : "") + std::string(oneOf[i]);
    return out;
  }
  // An empty text stands for no limit to name, the case in which Holds returns true untested.
  return "";
}

namespace {
// T must be the type the field's kind stands for; SameValue makes that choice. Lists compare
// element by element in order, so the same peers in another order count as a change.
template <class T>
bool same(const Field& f, const Config& a, const Config& b) {
  return f.Get<T>(a) == f.Get<T>(b);
}
}  // namespace

// Save drops a named key from its write when this returns true, and RestartSettings skips the
// setting. Values are compared as they stand, without normalising, so two spellings of one address
// are different.
bool SameValue(const Field& f, const Config& a, const Config& b) {
  switch (f.kind) {
    case Kind::Bool:
      return same<bool>(f, a, b);
    case Kind::Int:
      return same<int64_t>(f, a, b);
    case Kind::Float:
      // Under the usual floating-point rules 0.0 equals -0.0, and NaN equals nothing, so NaN in
      // both records still counts as a change.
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
  // Reached only when kind matches no case above. Answering "different" makes Save write such a
  // setting instead of dropping it, but it would then look changed at every comparison, so a new
  // Kind needs its own case.
  return false;
}

}  // namespace torvane::config::schema
