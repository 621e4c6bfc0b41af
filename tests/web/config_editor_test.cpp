#include "form_body.h"
#include "web/config_editor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "config/loader.h"
#include "config/restart.h"
#include "temp_dir.h"
#include "config/file_mapping.h"

namespace torvane::web {
namespace {

using Fields = torvane::testing::Form;

FormValues formOf(const Fields& fields) { return FormValues::Parse(torvane::testing::FormBody(fields)); }

// What a save makes of the form: the record changed and its keys set in
// the file's mapping.
void applyForm(const FormValues& form, config::Config& cfg, YAML::Node& doc) {
  config::FileKeys keys;
  ApplyEditorForm(form, cfg, keys);
  keys.ApplyTo(doc, cfg);
}

// The form a browser posts for the page of `cfg` left as it is.
Fields unchangedForm(const config::Config& cfg) {
  base::Json view = ConfigFormView(config::Masked(cfg));
  Fields out;
  for (const auto& row : EditorFields()) {
    std::string name(row.form);
    if (row.reading == FieldReading::Checkbox) {
      if (view["Checked"][name].get<bool>()) out.emplace_back(name, "on");
    } else if (view["Options"].contains(name)) {
      for (const auto& o : view["Options"][name])
        if (o["selected"].get<bool>()) out.emplace_back(name, o["value"].get<std::string>());
    } else {
      out.emplace_back(name, view["Fields"][name].get<std::string>());
    }
  }
  return out;
}

Fields with(Fields f, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == name; });
  if (value) f.emplace_back(name, *value);
  return f;
}

config::Config sample() {
  config::Config c;
  c.SetupComplete = true;
  c.Edge.Name = "edge-ams";
  c.Edge.Latitude = 52.3676;
  c.Edge.Longitude = -4.9041;
  c.Redis.Password = "redis-pw";
  c.Mesh.EncryptionKey = "mesh-key";
  c.Peer.SharedKey = "peer-key";
  c.Signatures.AIAPIKey = "ai-key";
  c.BGP.Neighbors = {"192.0.2.1", "192.0.2.2"};
  c.Peer.Peers = {"10.0.0.2:9090", "10.0.0.3:9090"};
  c.Mesh.SeedNodes = {"10.0.0.9:7946"};
  c.Network.Prefixes = {"198.51.100.0/24"};
  c.IPFIX.OurInterfaces = {522, 7};
  c.Detection.PacketRateZ = 4.5;
  c.Update.BinaryPath = "/opt/varnholt-edge/varnholt-torvane";
  return c;
}

TEST(ConfigEditorTest, HasTheSeventyFourFieldsOnce) {
  std::set<std::string_view> names;
  for (const auto& row : EditorFields()) EXPECT_TRUE(names.insert(row.form).second) << row.form;
  EXPECT_EQ(names.size(), 74u);
}

TEST(ConfigEditorTest, ValidationMessagesInOrder) {
  struct Case {
    Fields form;
    std::vector<std::string> want;
  } cases[] = {
      {{{"edge_name", "e"}}, {}},
      {{}, {"Edge name is required"}},
      {{{"edge_name", ""}}, {"Edge name is required"}},
      {{{"edge_name", "e"}, {"api_port", "0"}}, {"API port must be between 1 and 65535"}},
      {{{"edge_name", "e"}, {"api_port", "70000"}}, {"API port must be between 1 and 65535"}},
      {{{"edge_name", "e"}, {"api_port", "abc"}}, {"API port must be between 1 and 65535"}},
      {{{"edge_name", "e"}, {"api_port", ""}}, {}},
      {{{"edge_name", "e"}, {"api_port", "65535"}, {"redis_port", "1"}}, {}},
      {{{"edge_name", "e"}, {"detection_window", "0"}}, {}},
      {{{"edge_name", "e"}, {"detection_window", "-5"}}, {"Aggregation window must be a positive integer"}},
      {{{"edge_name", "e"}, {"detection_min_pps", "x"}}, {"Min packet rate must be a positive integer"}},
      {{{"detection_window", "-1"},
        {"peer_listen_port", "0"},
        {"detection_min_pps", "-1"},
        {"redis_port", "99999"},
        {"api_port", "-1"}},
       {"Edge name is required", "API port must be between 1 and 65535", "Redis port must be between 1 and 65535",
        "Peer listen port must be between 1 and 65535", "Min packet rate must be a positive integer",
        "Aggregation window must be a positive integer"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateConfig(formOf(c.form)), c.want) << ::testing::PrintToString(c.form);
  }
}

TEST(ConfigEditorTest, PostingThePageUnchangedChangesNothing) {
  const config::Config before = sample();
  config::Config after = before;
  YAML::Node doc(YAML::NodeType::Map);
  applyForm(formOf(unchangedForm(before)), after, doc);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(config::RestartSettings(before, after).empty());
  // The masked secrets were not applied, so the file keeps its own.
  EXPECT_FALSE(doc["redis"]["password"]);
  EXPECT_FALSE(doc["mesh"]["encryption_key"]);
  EXPECT_FALSE(doc["peer"]["shared_key"]);
  EXPECT_FALSE(doc["signatures"]["ai_api_key"]);
  EXPECT_EQ(doc["edge"]["name"].as<std::string>(), "edge-ams");
}

TEST(ConfigEditorTest, RulesOfSingleFields) {
  struct Case {
    std::string field;
    std::optional<std::string> value;  // none: not posted
    std::function<bool(const config::Config&)> holds;
  } cases[] = {
      {"bgp_hold_time", "2", [](const auto& c) { return c.BGP.HoldTime == 90; }},
      {"bgp_hold_time", "3", [](const auto& c) { return c.BGP.HoldTime == 3; }},
      {"detection_window", "0", [](const auto& c) { return c.Detection.AggregationWindow == 10; }},
      {"detection_window", "30s", [](const auto& c) { return c.Detection.AggregationWindow == 30; }},
      {"detection_min_pps", "0", [](const auto& c) { return c.Detection.MinPacketRate == 0; }},
      {"detection_z_threshold", "0", [](const auto& c) { return c.Detection.PacketRateZ == 4.5; }},
      {"detection_z_threshold", "3.5", [](const auto& c) { return c.Detection.PacketRateZ == 3.5; }},
      {"bgp_neighbors", "", [](const auto& c) { return c.BGP.Neighbors.empty(); }},
      {"bgp_neighbors", std::nullopt, [](const auto& c) { return c.BGP.Neighbors.empty(); }},
      {"peer_peers", "", [](const auto& c) { return c.Peer.Peers.empty(); }},
      {"network_prefixes", "", [](const auto& c) { return c.Network.Prefixes.empty(); }},
      {"mesh_seed_nodes", " a , b ",
       [](const auto& c) {
         return c.Mesh.SeedNodes == std::vector<std::string>{"a", "b"};
       }},
      {"edge_public_addr", "", [](const auto& c) { return c.Edge.PublicAddr.empty(); }},
      {"edge_region", "", [](const auto& c) { return c.Edge.Region == "default"; }},
      {"ipfix_our_interfaces", "522, x, 7",
       [](const auto& c) {
         return c.IPFIX.OurInterfaces == std::vector<uint32_t>{522, 7};
       }},
      {"ipfix_our_interfaces", "x, y",
       [](const auto& c) {
         return c.IPFIX.OurInterfaces == std::vector<uint32_t>{522, 7};
       }},
      {"ipfix_sampling_rate", "0", [](const auto& c) { return c.IPFIX.SamplingRate == 1; }},
      {"ipfix_sampling_rate", "4294967296", [](const auto& c) { return c.IPFIX.SamplingRate == 1; }},
      {"ipfix_sampling_rate", "1000", [](const auto& c) { return c.IPFIX.SamplingRate == 1000; }},
      {"bgp_local_asn", "65001", [](const auto& c) { return c.BGP.LocalASN == 65001; }},
      {"bgp_local_asn", "-1", [](const auto& c) { return c.BGP.LocalASN == 0; }},
      {"bgp_listen_port", "-1", [](const auto& c) { return c.BGP.ListenPort == -1; }},
      {"redis_password", "", [](const auto& c) { return c.Redis.Password == "redis-pw"; }},
      {"redis_password", kSecretMask, [](const auto& c) { return c.Redis.Password == "redis-pw"; }},
      {"redis_password", "new-pw", [](const auto& c) { return c.Redis.Password == "new-pw"; }},
      {"signatures_ai_api_key", "k2", [](const auto& c) { return c.Signatures.AIAPIKey == "k2"; }},
      {"peer_shared_key", kSecretMask, [](const auto& c) { return c.Peer.SharedKey == "peer-key"; }},
      {"peer_shared_key", "", [](const auto& c) { return c.Peer.SharedKey == "peer-key"; }},
      {"peer_shared_key", "new key", [](const auto& c) { return c.Peer.SharedKey == "new key"; }},
      {"detection_fast_detect", std::nullopt, [](const auto& c) { return !c.Detection.FastDetectEnabled; }},
      {"detection_fast_detect", "on", [](const auto& c) { return c.Detection.FastDetectEnabled; }},
      {"edge_latitude", "-33.8688", [](const auto& c) { return c.Edge.Latitude == -33.8688; }},
      {"scrubbing_rate_limit_bps", "18446744073709551615",
       [](const auto& c) { return c.Scrubbing.RateLimitBps == UINT64_MAX; }},
      {"mode", "controller", [](const auto& c) { return c.Mode == "controller"; }},
      // Settings that name files or programs never change from the form.
      {"database_path", "/tmp/other.db",
       [](const auto& c) { return c.Database.Path == "/var/lib/varnholt-edge/torvane.db"; }},
      {"update_service_name", "evil", [](const auto& c) { return c.Update.ServiceName == "varnholt-edge"; }},
  };
  const config::Config base = sample();
  const Fields unchanged = unchangedForm(base);
  for (const auto& c : cases) {
    config::Config cfg = base;
    YAML::Node doc(YAML::NodeType::Map);
    applyForm(formOf(with(unchanged, c.field, c.value)), cfg, doc);
    EXPECT_TRUE(c.holds(cfg)) << c.field << "=" << c.value.value_or("<absent>");
  }
}

TEST(ConfigEditorTest, FileOnlySettingsRefuseAChange) {
  const config::Config base = sample();
  const Fields unchanged = unchangedForm(base);
  EXPECT_TRUE(fileOnlyChanges(formOf(unchanged), base).empty());
  EXPECT_TRUE(fileOnlyChanges(formOf(with(unchanged, "database_path", "")), base).empty());

  Fields changed = with(unchanged, "database_path", "/tmp/x.db");
  changed = with(changed, "update_binary_path", "/usr/bin/sh");
  EXPECT_EQ(fileOnlyChanges(formOf(changed), base),
            (std::vector<std::string>{"Database path can only be changed in the configuration file",
                                      "Update binary path can only be changed in the configuration file"}));
}

TEST(ConfigEditorTest, FileKeysTheFormDoesNotCarryStayAndSectionsBecomeMappings) {
  YAML::Node doc = config::ParseConfigMapping(
      "# comment\n"
      "Detection:\n  baseline_alpha: 0.2\n  Packet_Rate_Z: 9\n"
      "logging:\n  file: /var/log/torvane.log\n"
      "bgp: not-a-map\n"
      "custom_key: [1, 2]\n");
  config::Config cfg = sample();
  applyForm(formOf(with(unchangedForm(cfg), "detection_z_threshold", "6")), cfg, doc);

  // The existing section and key are found as the loader finds them.
  EXPECT_FALSE(doc["detection"]);
  EXPECT_EQ(doc["Detection"]["baseline_alpha"].as<std::string>(), "0.2");
  EXPECT_EQ(doc["Detection"]["Packet_Rate_Z"].as<double>(), 6);
  EXPECT_FALSE(doc["Detection"]["packet_rate_z"]);
  EXPECT_EQ(doc["logging"]["file"].as<std::string>(), "/var/log/torvane.log");
  EXPECT_TRUE(doc["bgp"].IsMap());
  EXPECT_EQ(doc["custom_key"].size(), 2u);
  // File-only settings are left to the file.
  EXPECT_FALSE(doc["database"]);
  EXPECT_FALSE(doc["update"]["binary_path"]);
}

TEST(ConfigEditorTest, TheWrittenFileLoadsBackToTheEditedRecord) {
  torvane::testing::TempDir tmp;
  config::Config cfg = sample();
  Fields form = unchangedForm(cfg);
  form = with(form, "redis_password", "pw: with \"quotes\"");
  form = with(form, "edge_name", "null");
  form = with(form, "bgp_neighbors", "true, 0123");
  form = with(form, "detection_fast_detect", "on");
  form = with(form, "ipfix_our_interfaces", "4294967295");
  // The file holds the secrets the page shows masked.
  YAML::Node doc = config::ParseConfigMapping(
      "extra:\n  keep: yes\npeer:\n  shared_key: peer-key\nmesh:\n  encryption_key: mesh-key\nsignatures:\n  "
      "ai_api_key: "
      "ai-key\n");
  config::Config edited = cfg;
  applyForm(formOf(form), edited, doc);
  // Every value the form applied sits in the file; the file-only settings
  // are not the form's to write.
  std::string path = tmp.file("config.yaml");
  std::ofstream(path) << config::DumpConfigMapping(doc);
  config::Config loaded = config::Load(path);
  loaded.SetupComplete = edited.SetupComplete;
  loaded.Database = edited.Database;
  loaded.Update = edited.Update;
  loaded.Redis.EncryptedPassword = edited.Redis.EncryptedPassword;
  EXPECT_EQ(loaded.Edge, edited.Edge);
  EXPECT_EQ(loaded.Redis, edited.Redis);
  EXPECT_EQ(loaded.BGP, edited.BGP);
  EXPECT_EQ(loaded.IPFIX, edited.IPFIX);
  EXPECT_EQ(loaded.Detection, edited.Detection);
  EXPECT_EQ(loaded.Mode, edited.Mode);
  EXPECT_EQ(loaded.Peer, edited.Peer);
  EXPECT_EQ(loaded.Mesh, edited.Mesh);
  EXPECT_EQ(loaded.API, edited.API);
  EXPECT_EQ(loaded.Logging, edited.Logging);
  EXPECT_EQ(loaded.Webhooks, edited.Webhooks);
  EXPECT_EQ(loaded.IPHistory, edited.IPHistory);
  EXPECT_EQ(loaded.Network, edited.Network);
  EXPECT_EQ(loaded.Scrubbing, edited.Scrubbing);
  EXPECT_EQ(loaded.Signatures, edited.Signatures);
  EXPECT_EQ(loaded, edited);
}

TEST(ConfigEditorTest, MaskedCopyHidesOnlyNonEmptySecrets) {
  config::Config c = sample();
  c.Mesh.EncryptionKey.clear();
  c.Redis.EncryptedPassword = "ENC:abc";
  c.Edge.PublicAddr = "https://edge:edgepw77@edge.example:8443/?token=edgetok55";
  config::Config m = config::Masked(c);
  EXPECT_EQ(m.Redis.Password, kSecretMask);
  EXPECT_EQ(m.Mesh.EncryptionKey, "");
  EXPECT_EQ(m.Signatures.AIAPIKey, kSecretMask);
  EXPECT_EQ(m.Peer.SharedKey, kSecretMask);
  EXPECT_EQ(m.Redis.EncryptedPassword, "");
  EXPECT_EQ(c.Redis.Password, "redis-pw");

  base::Json view = ConfigFormView(m);
  EXPECT_EQ(view["Fields"]["redis_password"], kSecretMask);
  EXPECT_EQ(view["Fields"]["peer_shared_key"], kSecretMask);
  EXPECT_EQ(view["Fields"]["edge_public_addr"], "https://***@edge.example:8443/?token=***");
  EXPECT_EQ(view["Fields"]["edge_latitude"], "52.3676");
  EXPECT_EQ(view["Fields"]["detection_z_threshold"], "4.5");
  EXPECT_EQ(view["Fields"]["bgp_neighbors"], "192.0.2.1, 192.0.2.2");
  EXPECT_EQ(view["Fields"]["peer_peers"], "10.0.0.2:9090,10.0.0.3:9090");
  EXPECT_EQ(view["Fields"]["ipfix_our_interfaces"], "522, 7");
  EXPECT_EQ(view["Checked"]["detection_auto_mitigate"], true);
}

// Every number is shown as the record holds it, so that the page posted back
// unchanged reads back the same value.
TEST(ConfigEditorTest, NumbersAreShownAsHeld) {
  config::Config c = sample();
  c.Detection.PacketRateZ = 3.25;
  c.Detection.FastDetectMultiplier = 2.75;
  c.Edge.Latitude = 52.520008;
  c.Edge.Longitude = -0.000123456789;
  const base::Json view = ConfigFormView(config::Masked(c));
  const std::pair<const char*, double> shown[] = {
      {"detection_z_threshold", 3.25},
      {"detection_fast_multiplier", 2.75},
      {"edge_latitude", 52.520008},
      {"edge_longitude", -0.000123456789},
  };
  for (const auto& [field, value] : shown) {
    const std::string text = view["Fields"][field].get<std::string>();
    EXPECT_EQ(ReadNumber(text), value) << field << " shown as " << text;
  }
  EXPECT_EQ(view["Fields"]["detection_z_threshold"], "3.25");
  EXPECT_EQ(view["Fields"]["detection_fast_multiplier"], "2.75");
  EXPECT_EQ(view["Fields"]["edge_latitude"], "52.520008");
}

}  // namespace
}  // namespace torvane::web
