#include "web/setup_wizard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config/loader.h"
#include "storage/database.h"
#include "storage/setup_state_db.h"
#include "temp_dir.h"

namespace torvane::web {
namespace {

FormValues formOf(std::string body) { return FormValues::Parse(body); }

TEST(SetupWizardTest, RequiredOnlyForAnUnfinishedPlaceholderNode) {
  struct Case {
    bool complete;
    std::string name;
    bool required;
  } cases[] = {
      {false, "edge-default", true}, {false, "edge-1", true}, {false, "", true},        {false, "edge-ams", false},
      {true, "edge-default", false}, {true, "", false},       {false, "Edge-1", false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.SetupComplete = c.complete;
    cfg.Edge.Name = c.name;
    EXPECT_EQ(setupRequiredBy(cfg), c.required) << c.complete << " " << c.name;
  }
}

TEST(SetupWizardTest, FieldRules) {
  struct Case {
    std::string body;
    std::function<bool(const config::Config&)> holds;
  } cases[] = {
      {"edge_name=ams1&region=eu&datacenter=",
       [](const auto& c) { return c.Edge.Name == "ams1" && c.Edge.Region == "eu" && c.Edge.Datacenter.empty(); }},
      {"", [](const auto& c) { return c.Edge.Name.empty() && !c.BGP.Enabled && !c.Detection.AutoMitigate; }},
      {"bgp_asn=65001", [](const auto& c) { return c.BGP.LocalASN == 65001; }},
      {"bgp_asn=4294967296", [](const auto& c) { return c.BGP.LocalASN == 64512; }},
      {"bgp_asn=abc", [](const auto& c) { return c.BGP.LocalASN == 64512; }},
      {"bgp_asn=", [](const auto& c) { return c.BGP.LocalASN == 64512; }},
      {"bgp_hold_time=0", [](const auto& c) { return c.BGP.HoldTime == 45; }},
      {"bgp_hold_time=abc", [](const auto& c) { return c.BGP.HoldTime == 45; }},
      {"bgp_hold_time=2", [](const auto& c) { return c.BGP.HoldTime == 2; }},
      {"bgp_neighbors=", [](const auto& c) { return c.BGP.Neighbors == std::vector<std::string>{"192.0.2.1"}; }},
      {"bgp_neighbors=10.0.0.1%2C+10.0.0.2",
       [](const auto& c) {
         return c.BGP.Neighbors == std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
       }},
      {"bgp_enabled=on&ipfix_enabled=on&detection_enabled=on&auto_mitigate=on",
       [](const auto& c) {
         return c.BGP.Enabled && c.IPFIX.Enabled && c.Detection.Enabled && c.Detection.AutoMitigate;
       }},
      {"bgp_enabled=true", [](const auto& c) { return !c.BGP.Enabled; }},
      {"ipfix_listen_addr=", [](const auto& c) { return c.IPFIX.ListenAddr == ":2066"; }},
      {"ipfix_listen_addr=%3A4739", [](const auto& c) { return c.IPFIX.ListenAddr == ":4739"; }},
      {"ipfix_sampling_rate=0", [](const auto& c) { return c.IPFIX.SamplingRate == 1; }},
      {"ipfix_sampling_rate=1000", [](const auto& c) { return c.IPFIX.SamplingRate == 1000; }},
      {"ipfix_our_interfaces=522%2Cx%2C7",
       [](const auto& c) {
         return c.IPFIX.OurInterfaces == std::vector<uint32_t>{522, 7};
       }},
      {"ipfix_our_interfaces=x", [](const auto& c) { return c.IPFIX.OurInterfaces == std::vector<uint32_t>{522}; }},
      {"ipfix_our_interfaces=", [](const auto& c) { return c.IPFIX.OurInterfaces == std::vector<uint32_t>{522}; }},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.BGP.LocalASN = 64512;
    cfg.BGP.HoldTime = 45;
    cfg.BGP.Neighbors = {"192.0.2.1"};
    ApplySetupForm(formOf(c.body), cfg);
    EXPECT_TRUE(c.holds(cfg)) << c.body;
  }
}

TEST(SetupWizardTest, PrefixEntries) {
  EXPECT_EQ(setupPrefixEntries(formOf("network_prefixes%5B%5D=198.51.100.0%2F24&network_prefixes%5B%5D=")),
            (std::vector<std::string>{"198.51.100.0/24", ""}));
  EXPECT_EQ(setupPrefixEntries(formOf("network_prefixes=10.0.0.0%2F8%2C+192.0.2.0%2F24")),
            (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
  // The repeated rows win over the single field.
  EXPECT_EQ(setupPrefixEntries(formOf("network_prefixes=10.0.0.0%2F8&network_prefixes%5B%5D=x")),
            (std::vector<std::string>{"x"}));
  EXPECT_TRUE(setupPrefixEntries(formOf("")).empty());

  auto p = setupNetworkPrefix("198.51.100.0/24", base::Time{});
  EXPECT_EQ(p.ID.size(), 36u);
  EXPECT_EQ(p.Name, "198.51.100.0/24");
  EXPECT_EQ(p.Description, "Added during setup");
  EXPECT_TRUE(p.AutoProtect);
  EXPECT_NE(setupNetworkPrefix("x", base::Time{}).ID, p.ID);
}

TEST(SetupWizardTest, FileMergeKeepsOtherKeysAndWritesEachKeyUnderItsCondition) {
  YAML::Node doc = config::ParseConfigMapping(
      "# a comment\n"
      "redis:\n  host: redis.example\n  port: 6380\n"
      "edge: plain-text\n"
      "BGP:\n  enabled: true\n  local_asn: 64999\n  router_id: 10.9.9.9\n"
      "detection:\n  baseline_alpha: 0.2\n");
  config::Config cfg;
  cfg.SetupComplete = true;  // the save marks the record it writes from
  cfg.Edge.Name = "ams1";
  cfg.BGP.Enabled = false;
  cfg.BGP.LocalASN = 0;      // not written: the file's value stays
  cfg.BGP.RouterID.clear();  // not written
  cfg.BGP.HoldTime = 0;      // not written
  cfg.IPFIX.OurInterfaces = {};
  config::FileKeys keys;
  SetSetupKeys(keys, cfg);
  keys.ApplyTo(doc, cfg);
  const std::string text = config::DumpConfigMapping(doc);
  EXPECT_EQ(text.find("comment"), std::string::npos);

  YAML::Node back = YAML::Load(text);
  EXPECT_TRUE(back["setup_complete"].as<bool>());
  EXPECT_EQ(back["redis"]["host"].as<std::string>(), "redis.example");
  EXPECT_EQ(back["redis"]["port"].as<int>(), 6380);
  EXPECT_EQ(back["edge"]["name"].as<std::string>(), "ams1");
  EXPECT_EQ(back["edge"]["region"].as<std::string>(), "default");
  EXPECT_EQ(back["edge"]["datacenter"].as<std::string>(), "dc1");
  EXPECT_FALSE(back["bgp"]);  // the section keeps the file's own spelling
  EXPECT_FALSE(back["BGP"]["enabled"].as<bool>());
  EXPECT_EQ(back["BGP"]["local_asn"].as<int>(), 64999);
  EXPECT_EQ(back["BGP"]["router_id"].as<std::string>(), "10.9.9.9");
  EXPECT_FALSE(back["BGP"]["hold_time"]);
  EXPECT_FALSE(back["BGP"]["neighbors"]);
  EXPECT_EQ(back["ipfix"]["listen_addr"].as<std::string>(), ":2066");
  EXPECT_FALSE(back["ipfix"]["our_interfaces"]);
  EXPECT_EQ(back["detection"]["baseline_alpha"].as<double>(), 0.2);
  EXPECT_FALSE(back["detection"]["enabled"].as<bool>());
  EXPECT_TRUE(back["detection"]["auto_mitigate"].as<bool>());

  // The loader reads the wizard's answers back.
  torvane::testing::TempDir tmp;
  std::ofstream(tmp.file("c.yaml")) << text;
  config::Config loaded = config::Load(tmp.file("c.yaml"));
  EXPECT_TRUE(loaded.SetupComplete);
  EXPECT_EQ(loaded.Edge.Name, "ams1");
  EXPECT_EQ(loaded.BGP.LocalASN, 64999u);
  EXPECT_EQ(loaded.Redis.Port, 6380);
}

TEST(SetupWizardTest, PageViewDefaults) {
  config::Config cfg;
  cfg.BGP.HoldTime = 0;
  cfg.IPFIX.ListenAddr.clear();
  cfg.IPFIX.SamplingRate = 0;
  cfg.IPFIX.OurInterfaces = {522, 7};
  base::Json v = SetupFormView(cfg);
  EXPECT_EQ(v["bgp_asn"], "");
  EXPECT_EQ(v["bgp_hold_time"], "90");
  EXPECT_EQ(v["ipfix_listen_addr"], ":2066");
  EXPECT_EQ(v["ipfix_sampling_rate"], "1");
  EXPECT_EQ(v["ipfix_our_interfaces"], "522, 7");
}

// A refused save shows the wizard again with the answers as posted, even a
// value the record would not take, and never with a password in it.
TEST(SetupWizardTest, RefusedSaveViewKeepsThePostedAnswers) {
  config::Config cfg;
  cfg.Edge.Name = "edge-default";
  cfg.BGP.LocalASN = 64512;
  cfg.IPFIX.SamplingRate = 1;
  base::Json v = SetupFormViewOf(
      formOf("edge_name=ams1&region=eu-west&bgp_enabled=on&bgp_asn=65x01&ipfix_sampling_rate=100"
             "&network_prefixes%5B%5D=198.51.100.0%2F24&network_prefixes%5B%5D=&network_prefixes%5B%5D=10.0.0.0%2F8"
             "&current_password=wrong&admin_password=new-password-1"),
      cfg);
  EXPECT_EQ(v["edge_name"], "ams1");
  EXPECT_EQ(v["region"], "eu-west");
  EXPECT_EQ(v["bgp_enabled"], true);
  EXPECT_EQ(v["bgp_asn"], "65x01") << "as typed, for the operator to mend";
  EXPECT_EQ(v["ipfix_sampling_rate"], "100");
  EXPECT_EQ(v["ipfix_enabled"], false) << "an unchecked box stays unchecked";
  EXPECT_EQ(v["ipfix_listen_addr"], ":2066") << "not posted: the record's value";
  EXPECT_EQ(v["network_prefixes"], (base::Json{"198.51.100.0/24", "10.0.0.0/8"}));
  const std::string text = v.dump();
  EXPECT_EQ(text.find("wrong"), std::string::npos);
  EXPECT_EQ(text.find("new-password-1"), std::string::npos);
  EXPECT_EQ(SetupFormViewOf(formOf(""), cfg)["network_prefixes"], base::Json::array());

  struct Case {
    const char* problem;
    int step;
  } steps[] = {{"edge.name is required", 1},
               {"bgp.hold_time: 1 is not within 3 to 65535", 2},
               {"ipfix.sampling_rate: 0 is not within 1 to 100000", 3},
               {"detection.enabled requires ipfix.enabled", 3},
               {"network.prefixes: 5000 entries, at most 4096", 4},
               {"redis.host is required when redis is enabled", 6},
               {"mode: \"x\" is none of standalone, sensor, controller", 6}};
  for (const auto& c : steps) EXPECT_EQ(SetupStepOfProblem(c.problem), c.step) << c.problem;
}

TEST(SetupStateStoreTest, TheMarkStaysAcrossReopens) {
  torvane::testing::TempDir tmp;
  const std::string path = tmp.file("node.db");
  {
    storage::Database db(path);
    storage::SetupStateDBStore store(db);
    EXPECT_FALSE(store.IsSetupComplete());
    store.MarkSetupComplete(base::Time{});
    store.MarkSetupComplete(base::Time{});
    EXPECT_TRUE(store.IsSetupComplete());
  }
  storage::Database again(path);
  EXPECT_TRUE(storage::SetupStateDBStore(again).IsSetupComplete());
}

}  // namespace
}  // namespace torvane::web
