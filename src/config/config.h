// The node's configuration record and its built-in defaults.
//
// One Config is built at start (Load in loader.h) and shared by pointer for
// the life of the process. Every section is a plain struct held by value; its
// member initialisers are the defaults, so `Config{}` and `Defaults()` agree.
// YAML keys are the snake_case forms listed beside each field.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace torvane::config {

// edge
struct EdgeConfig {
  std::string Name = "edge-default";  // name
  std::string Region = "default";     // region
  std::string Datacenter = "dc1";     // datacenter
  double Latitude = 0;                // latitude
  double Longitude = 0;               // longitude
  std::string PublicAddr;             // public_addr

  bool operator==(const EdgeConfig&) const = default;
};

// redis
struct RedisConfig {
  bool Enabled = true;              // enabled
  std::string Host = "localhost";   // host
  int64_t Port = 6379;              // port
  std::string Password;             // password (plain or "ENC:" form)
  int64_t DB = 5;                   // db
  std::string KeyPrefix = "edge:";  // key_prefix
  // The "ENC:" text the file held for the password, kept so that a writer
  // can store it again instead of the decrypted password. Not a file key.
  std::string EncryptedPassword;

  bool operator==(const RedisConfig&) const = default;
};

// peer
struct PeerConfig {
  bool Enabled = false;            // enabled
  int64_t ListenPort = 9090;       // listen_port
  std::vector<std::string> Peers;  // peers
  std::string SharedKey;           // shared_key (secret): tags every peer frame

  bool operator==(const PeerConfig&) const = default;
};

// mesh
struct MeshConfig {
  bool Enabled = false;                // enabled
  std::string BindAddr = "0.0.0.0";    // bind_addr
  int64_t BindPort = 7946;             // bind_port
  std::vector<std::string> SeedNodes;  // seed_nodes
  std::string EncryptionKey;           // encryption_key

  bool operator==(const MeshConfig&) const = default;
};

// api
struct APIConfig {
  int64_t Port = 8080;  // port

  bool operator==(const APIConfig&) const = default;
};

// database
struct DatabaseConfig {
  std::string Path = "/var/lib/varnholt-edge/torvane.db";  // path

  bool operator==(const DatabaseConfig&) const = default;
};

// logging
struct LoggingConfig {
  std::string Level = "info";   // level
  std::string Format = "json";  // format
  std::string File;             // file

  bool operator==(const LoggingConfig&) const = default;
};

// update
struct UpdateConfig {
  bool Enabled = false;                                   // enabled
  int64_t CheckInterval = 30;                             // check_interval (seconds)
  int64_t MaxConcurrent = 1;                              // max_concurrent
  std::string StagingDir = "/opt/varnholt-edge/staging";  // staging_dir
  std::string BinaryPath;                                 // binary_path
  std::string ServiceName = "varnholt-edge";              // service_name
  bool AllowDowngrade = false;                            // allow_downgrade
  // The Ed25519 public key (base64 of its 32 bytes) that every executable
  // installed by self-update must be signed with; empty keeps it off.
  std::string PublicKey;  // public_key

  bool operator==(const UpdateConfig&) const = default;
};

// ipfix
struct IPFIXConfig {
  bool Enabled = false;                         // enabled
  std::string ListenAddr = ":2066";             // listen_addr
  int64_t FallbackRecordSize = 85;              // fallback_record_size
  uint16_t FallbackTemplateID = 256;            // fallback_template_id
  uint32_t FallbackDomainID = 524288;           // fallback_domain_id
  std::vector<uint32_t> OurInterfaces = {522};  // our_interfaces
  // Exporter addresses or CIDR prefixes whose datagrams are read; empty
  // reads every sender's.
  std::vector<std::string> AllowedExporters;  // allowed_exporters
  uint32_t SamplingRate = 1;                  // sampling_rate
  // Flow handler shards fed by the read task; 0 picks half the cores.
  // At most 8.
  int64_t HandlerShards = 0;  // handler_shards

  bool operator==(const IPFIXConfig&) const = default;
};

// detection
struct DetectionConfig {
  bool Enabled = false;                     // enabled
  int64_t AggregationWindow = 10;           // aggregation_window (seconds)
  double BaselineAlpha = 0.05;              // baseline_alpha
  int64_t MinBaselineSamples = 60;          // min_baseline_samples
  int64_t EarlyDetectMinSamples = 6;        // early_detect_min_samples
  double PacketRateZ = 4.0;                 // packet_rate_z
  uint64_t MinPacketRate = 1000;            // min_packet_rate
  int64_t MinDuration = 10;                 // min_duration (seconds)
  bool AutoMitigate = true;                 // auto_mitigate
  bool FastDetectEnabled = false;           // fast_detect_enabled
  double FastDetectMultiplier = 10.0;       // fast_detect_multiplier
  uint64_t FastDetectAbsolutePPS = 100000;  // fast_detect_absolute_pps
  bool BaselinePersistence = false;         // baseline_persistence
  int64_t BaselineSaveInterval = 60;        // baseline_save_interval (seconds)
  int64_t BaselineMaxAgeHours = 24;         // baseline_max_age_hours

  bool operator==(const DetectionConfig&) const = default;
};

// webhooks
struct WebhookConfig {
  bool Enabled = false;                                 // enabled
  int64_t MaxRetries = 3;                               // max_retries
  std::string SignatureHeader = "X-Webhook-Signature";  // signature_header

  bool operator==(const WebhookConfig&) const = default;
};

// ip_history
struct IPHistoryConfig {
  bool Enabled = true;          // enabled
  int64_t TopNPerMinute = 100;  // top_n_per_minute
  int64_t Retention1m = 24;     // retention_1m_hours
  int64_t Retention5m = 7;      // retention_5m_days
  int64_t Retention1h = 90;     // retention_1h_days
  int64_t Retention1d = 365;    // retention_1d_days

  bool operator==(const IPHistoryConfig&) const = default;
};

// network
struct NetworkConfig {
  std::vector<std::string> Prefixes;           // prefixes
  std::string DirectionMode = "both";          // direction_mode
  std::string AutoProtectMode = "null-route";  // auto_protect_mode

  bool operator==(const NetworkConfig&) const = default;
};

// bgp
struct BGPConfig {
  bool Enabled = false;                // enabled
  uint32_t LocalASN = 0;               // local_asn
  std::string RouterID;                // router_id
  std::vector<std::string> Neighbors;  // neighbors
  int64_t ListenPort = -1;             // listen_port (-1 and 0: no listening)
  int64_t HoldTime = 90;               // hold_time (seconds; 0 means 90)

  bool operator==(const BGPConfig&) const = default;
};

// scrubbing
struct ScrubbingConfig {
  bool Enabled = false;               // enabled
  int64_t DefaultTTLMin = 60;         // default_ttl_min (minutes)
  int64_t MaxRulesPerDest = 50;       // max_rules_per_dest
  int64_t RefreshInterval = 10;       // refresh_interval (seconds)
  int64_t StaleAfterSec = 120;        // stale_after_sec
  uint64_t RateLimitBps = 100000000;  // rate_limit_bps

  bool operator==(const ScrubbingConfig&) const = default;
};

// signatures
struct SignatureConfig {
  bool Enabled = false;                                // enabled
  bool AIEnabled = false;                              // ai_enabled
  std::string AIProvider = "claude";                   // ai_provider
  std::string AIAPIKey;                                // ai_api_key (secret)
  std::string AIModel = "claude-sonnet-4-5-20250929";  // ai_model
  int64_t AIInterval = 5;                              // ai_interval (minutes)
  int64_t ProfileTTLDays = 7;                          // profile_ttl_days
  // Address of the AI provider's API; empty means the provider's public
  // address. Tests point it at a loopback server.
  std::string AIBaseURL;  // ai_base_url

  bool operator==(const SignatureConfig&) const = default;
};

struct Config {
  bool SetupComplete = false;       // setup_complete
  std::string Mode = "standalone";  // mode

  EdgeConfig Edge;             // edge
  RedisConfig Redis;           // redis
  PeerConfig Peer;             // peer
  MeshConfig Mesh;             // mesh
  APIConfig API;               // api
  DatabaseConfig Database;     // database
  LoggingConfig Logging;       // logging
  UpdateConfig Update;         // update
  IPFIXConfig IPFIX;           // ipfix
  DetectionConfig Detection;   // detection
  WebhookConfig Webhooks;      // webhooks
  IPHistoryConfig IPHistory;   // ip_history
  NetworkConfig Network;       // network
  BGPConfig BGP;               // bgp
  ScrubbingConfig Scrubbing;   // scrubbing
  SignatureConfig Signatures;  // signatures

  bool operator==(const Config&) const = default;
};

// A new record filled with the built-in defaults.
Config Defaults();

}  // namespace torvane::config
