// The AI classifier against a fake provider on loopback, with a real
// signature store on a SQLite file.
#include "detection/ai_classifier.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "../support/http_test_server.h"
#include "../support/temp_dir.h"
#include "storage/database.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::detection {
namespace {

using namespace std::chrono_literals;

const char kKey[] = "sk-test-secret-key-123";

TrafficFingerprint gameFingerprint() {
  TrafficFingerprint fp;
  fp.IP = "203.0.113.7";
  fp.PortDist = {{27015, 0.6}, {27005, 0.2}, {40000, 0.1}, {9, 0.005}};
  fp.SrcPortDist = {{50000, 0.4}, {50001, 0.3}, {53, 0.2}, {123, 0.02}};
  fp.ProtocolDist = {{17, 0.9}, {6, 0.1}};
  fp.TCPFlagDist = {{0x12, 0.05}, {0x02, 0.04}, {0x10, 0.001}};
  fp.AvgPacketSize = 200;
  fp.AvgSrcCount = 42;
  fp.Samples = 9;
  return fp;
}

TEST(AIPromptTest, SectionsInOrder) {
  const std::string p = buildClassificationPrompt(gameFingerprint());
  const char* inOrder[] = {
      "DDoS mitigation system",
      "\n\nDESTINATION PORT DISTRIBUTION:\n- Port 27015 (UDP): 60.0% of traffic\n- Port 27005 (UDP): 20.0% of "
      "traffic\n- Port 40000 (UDP): 10.0% of traffic\n",
      "\nSOURCE PORT DISTRIBUTION:\n- Ephemeral ports (>=1024): 70.0% → clients using random ports\n- Port 53: 20.0% "
      "(DNS — possible reflection)\n- Port 123: 2.0% (NTP — possible amplification)\n",
      "\nPROTOCOL BREAKDOWN:\n",
      "\nTCP FLAG ANALYSIS:\n- SYN+ACK (SYN-ACK responses): 5.0%\n- SYN (new connections): 4.0%\n",
      "\nTRAFFIC CHARACTERISTICS:\n- Average packet size: 200 bytes (small — control packets or SYN floods)\n- Unique "
      "sources per window: ~42 (small group of clients)\n",
      "\"service_type\"",
  };
  size_t at = 0;
  for (const char* part : inOrder) {
    const size_t found = p.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nin:\n" << p;
    at = found + 1;
  }
  EXPECT_NE(p.find("- UDP: 90.0%\n"), std::string::npos);
  EXPECT_NE(p.find("- TCP: 10.0%\n"), std::string::npos);
  EXPECT_EQ(p.find("Port 9 "), std::string::npos);   // under 1%
  EXPECT_EQ(p.find("ACK (ack"), std::string::npos);  // under 0.5%
  EXPECT_EQ(p.find("203.0.113.7"), std::string::npos);

  // Without remote ports or TCP flags those sections are left out.
  TrafficFingerprint bare;
  bare.PortDist = {{443, 1.0}};
  bare.ProtocolDist = {{6, 1.0}};
  bare.AvgPacketSize = 1400;
  bare.AvgSrcCount = 900;
  const std::string q = buildClassificationPrompt(bare);
  EXPECT_EQ(q.find("SOURCE PORT"), std::string::npos);
  EXPECT_EQ(q.find("TCP FLAG"), std::string::npos);
  EXPECT_NE(q.find("- Port 443 (TCP): 100.0% of traffic"), std::string::npos);
  EXPECT_NE(q.find("near-MTU — bulk data transfer"), std::string::npos);
  EXPECT_NE(q.find("very many clients — high-traffic service or DDoS"), std::string::npos);
}

TEST(AIPromptTest, TCPFlagNames) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0x02, "SYN (new connections)"},
      {0x10, "ACK (acknowledgments)"},
      {0x11, "ACK+FIN (connection close)"},
      {0x12, "SYN+ACK (SYN-ACK responses)"},
      {0x14, "ACK+RST (connection reset)"},
      {0x18, "ACK+PSH (data transfer)"},
      {0x3f, "SYN+ACK+PSH+FIN+RST+URG"},
      {0x00, "flags=0x00"},
      {0xc0, "flags=0xc0"},
  };
  for (const auto& [flags, want] : cases) EXPECT_EQ(describeTCPFlags(flags), want);
}

TEST(AIResponseTest, ParsingTable) {
  struct Case {
    const char* reply;
    const char* type;
    const char* name;
    double confidence;
  } cases[] = {
      {"Here you go: {\"service_type\":\"game\",\"game_name\":\"Counter Strike 2\",\"confidence\":0.9,"
       "\"reasoning\":\"steam ports\"} Hope that helps.",
       "game", "ai-counter-strike-2", 0.9},
      {R"({"service_type":"Gaming","game_name":"","confidence":0.6})", "generic", "ai-gaming", 0.6},
      {R"({"service_type":"web","confidence":1.7})", "web", "ai-web", 1},
      {R"({"service_type":"dns","confidence":-3})", "dns", "ai-dns", 0},
      {R"({"service_type":"game","game_name":"Ünreal: Tournament/../\u0000x","confidence":0.8})", "game",
       "ai-nreal-tournamentx", 0.8},
      {R"({"service_type":"game","game_name":"éé","confidence":0.8})", "game", "ai-game", 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto v = parseAIResponse("10.0.0.1", c.reply);
    EXPECT_EQ(v.IP, "10.0.0.1");
    EXPECT_EQ(v.ServiceType, c.type);
    EXPECT_EQ(v.SignatureName, c.name);
    EXPECT_DOUBLE_EQ(v.Confidence, c.confidence);
    EXPECT_EQ(v.Source, "ai");
  }
  const auto longName = parseAIResponse("x", "{\"game_name\":\"" + std::string(200, 'a') + "\"}");
  EXPECT_EQ(longName.SignatureName, "ai-" + std::string(61, 'a'));

  const std::pair<const char*, const char*> failures[] = {
      {"no braces at all", "no JSON found in AI response"},
      {"} backwards {", "no JSON found in AI response"},
      {"{not json}", "failed to parse AI response JSON: "},
      {R"({"confidence":"high"})", "failed to parse AI response JSON: "},
  };
  for (const auto& [reply, want] : failures) {
    try {
      parseAIResponse("x", reply);
      ADD_FAILURE() << reply;
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
    }
  }
}

TEST(AIResponseTest, SignatureFromVerdict) {
  Classification v{"203.0.113.7", "game", "ai-x", 0.8, "", "ai"};
  auto fp = gameFingerprint();
  auto sig = createSignatureFromResult(fp, v);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Name, "ai-x");
  EXPECT_EQ(sig->Ports, (std::vector<PortMatch>{{27015, 0, 17, 0.3}, {27005, 0, 17, 0.1}}));
  EXPECT_EQ(sig->PacketSize, (SizeRange{100, 400}));
  EXPECT_DOUBLE_EQ(sig->MinConfidence, 0.5);
  // The new signature matches the fingerprint it came from.
  EXPECT_TRUE(MatchSignature(*sig, &fp));

  v.Confidence = 0.49;
  EXPECT_FALSE(createSignatureFromResult(fp, v));
  v.Confidence = 0.5;
  fp.ProtocolDist = {{17, 0.5}, {6, 0.5}};
  sig = createSignatureFromResult(fp, v);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Ports[0].Protocol, 0);
  fp.PortDist = {{1, 0.1}, {2, 0.1}};
  EXPECT_FALSE(createSignatureFromResult(fp, v));
}

// A provider on loopback that records what it was sent.
struct FakeProvider {
  struct Seen {
    std::string path, query, body, key, googKey, version;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  int status = 200;
  std::string answer;
  std::unique_ptr<testing::Gate> gate;

  std::unique_ptr<testing::HttpTestServer> serve() {
    return std::make_unique<testing::HttpTestServer>([this](httplib::Server& s) {
      s.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mu);
          Seen x{req.path,
                 "",
                 req.body,
                 req.get_header_value("x-api-key"),
                 req.get_header_value("x-goog-api-key"),
                 req.get_header_value("anthropic-version")};
          for (const auto& [k, v] : req.params) x.query += k + "=" + v + ";";
          seen.push_back(std::move(x));
        }
        if (gate) gate->Wait();
        res.status = status;
        res.set_content(answer, "application/json");
      });
    });
  }
};

std::string claudeAnswer(const std::string& text) {
  base::Json j = {{"content", base::Json::array({{{"type", "text"}, {"text", text}}})}};
  return j.dump();
}
std::string geminiAnswer(const std::string& text) {
  base::Json j = {
      {"candidates", base::Json::array({{{"content", {{"parts", base::Json::array({{{"text", text}}})}}}}})}};
  return j.dump();
}

class AIClassifierTest : public ::testing::Test {
 protected:
  AIClassifierTest() : db_(dir_.file("torvane.db")), store_(db_), classifier_(logging::Logger::Nop()) {
    settings_.AIEnabled = true;
    settings_.AIAPIKey = kKey;
    settings_.AIModel = "test-model";
  }

  // A mature fingerprint on port 40123 that no built-in matches.
  void unmatched(const std::string& ip) {
    for (int i = 0; i < 5; ++i) {
      TrafficSnapshot s;
      s.Key = TrafficKey{ip, ipfix::FlowDirection::Inbound};
      s.TotalPackets = 1000;
      s.PortDistribution[40123] = 1000;
      s.ProtocolDistribution[17] = 1000;
      s.AvgPacketSize = 300;
      classifier_.Observe(s);
    }
  }
  std::unique_ptr<AIClassifier> make(const std::string& provider, const std::string& baseURL) {
    settings_.AIProvider = provider;
    settings_.AIBaseURL = baseURL;
    return std::make_unique<AIClassifier>(classifier_, store_,
                                          logging::Logger({logging::Level::Debug, "json", ""},
                                                          [this](std::string_view l) {
                                                            std::lock_guard lock(logMu_);
                                                            logs_ += l;
                                                          }),
                                          settings_);
  }
  std::string logs() {
    std::lock_guard lock(logMu_);
    return logs_;
  }

  testing::TempDir dir_;
  storage::Database db_;
  storage::TrafficSignatureDBStore store_;
  TrafficClassifier classifier_;
  config::SignatureConfig settings_;
  FakeProvider fake_;
  std::mutex logMu_;
  std::string logs_;
};

TEST_F(AIClassifierTest, ClaudeAnswerBecomesAStoredSignature) {
  unmatched("203.0.113.7");
  fake_.answer = claudeAnswer(
      R"(Sure. {"service_type":"game","game_name":"Test Game","confidence":0.8,"reasoning":"custom UDP port"})");
  auto server = fake_.serve();
  auto ai = make("claude", server->url("/"));
  ai->runCycle();

  ASSERT_EQ(fake_.seen.size(), 1u);
  const auto& req = fake_.seen[0];
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.key, kKey);
  EXPECT_EQ(req.version, "2023-06-01");
  const auto body = base::Parse(req.body);
  std::vector<std::string> members;
  for (const auto& [k, v] : body.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"max_tokens", "messages", "model"}));
  EXPECT_EQ(body["max_tokens"], 256);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], buildClassificationPrompt(*classifier_.GetFingerprint("203.0.113.7")));

  // The classifier matches the address from now on; the store keeps it.
  const auto verdicts = classifier_.ClassifyAll();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].SignatureName, "ai-test-game");
  const auto stored = store_.List();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Name, "ai-test-game");
  EXPECT_EQ(stored[0].Source, "ai");
  EXPECT_DOUBLE_EQ(stored[0].Confidence, 0.8);
  EXPECT_EQ(
      stored[0].Config,
      R"({"ports":[{"port":40123,"protocol":17,"min_frac":0.5}],"packet_size_min":150,"packet_size_max":600,"min_confidence":0.5})");
  EXPECT_NE(logs().find("AI classified traffic"), std::string::npos);

  // Nothing left to ask: the next cycle sends nothing.
  ai->runCycle();
  EXPECT_EQ(fake_.seen.size(), 1u);
  EXPECT_EQ(logs().find(kKey), std::string::npos);
}

TEST_F(AIClassifierTest, GeminiKeyTravelsInAHeader) {
  unmatched("203.0.113.7");
  fake_.answer = geminiAnswer(R"({"service_type":"voip","game_name":"","confidence":0.7})");
  auto server = fake_.serve();
  auto ai = make("gemini", server->url("/"));
  const auto v = ai->classifyFingerprint(*classifier_.GetFingerprint("203.0.113.7"));
  EXPECT_EQ(v.ServiceType, "voip");
  EXPECT_EQ(v.SignatureName, "ai-voip");
  ASSERT_EQ(fake_.seen.size(), 1u);
  EXPECT_EQ(fake_.seen[0].path, "/v1beta/models/test-model:generateContent");
  EXPECT_EQ(fake_.seen[0].query, "");
  EXPECT_EQ(fake_.seen[0].googKey, kKey);
  const auto body = base::Parse(fake_.seen[0].body);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_EQ(body["contents"][0]["parts"][0]["text"],
            buildClassificationPrompt(*classifier_.GetFingerprint("203.0.113.7")));

  // A connection error names neither the key nor a query.
  const int closed = testing::FreeTcpPort();
  auto down = make("gemini", "http://127.0.0.1:" + std::to_string(closed));
  try {
    down->classifyFingerprint(*classifier_.GetFingerprint("203.0.113.7"));
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("generateContent"), std::string::npos) << e.what();
  }
}

TEST_F(AIClassifierTest, ProviderFailures) {
  unmatched("203.0.113.7");
  const auto fp = *classifier_.GetFingerprint("203.0.113.7");
  auto server = fake_.serve();
  struct Case {
    const char* provider;
    int status;
    std::string answer;
    std::string want;  // start of the error text
  };
  const std::string big(3000, 'x');
  const Case cases[] = {
      {"claude", 500, big, "claude API error 500: " + big.substr(0, 1024)},
      {"gemini", 429, "slow down " + std::string(kKey), "gemini API error 429: slow down ********"},
      {"claude", 200, R"({"content":[]})", "empty response from Claude"},
      {"gemini", 200, R"({"candidates":[]})", "empty response from Gemini"},
      {"gemini", 200, R"({"candidates":[{"content":{"parts":[]}}]})", "empty response from Gemini"},
      {"claude", 200, "not json", ""},
      {"claude", 200, claudeAnswer("I cannot tell."), "no JSON found in AI response"},
      {"claude", 200, std::string(2 << 20, ' '), ""},  // over 1 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fake_.status = c.status;
    fake_.answer = c.answer;
    auto ai = make(c.provider, server->url());
    try {
      ai->classifyFingerprint(fp);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      const std::string text = e.what();
      if (!c.want.empty()) {
        EXPECT_EQ(text, c.want);
      }
      EXPECT_LE(text.size(), 1024u + 200u);
      EXPECT_EQ(text.find(kKey), std::string::npos);
    }
  }

  // Any other provider sends nothing and logs each address.
  const size_t sent = fake_.seen.size();
  unmatched("203.0.113.8");
  auto other = make("openai", server->url());
  other->runCycle();
  EXPECT_EQ(fake_.seen.size(), sent);
  EXPECT_NE(logs().find("unsupported AI provider: openai"), std::string::npos);
  EXPECT_EQ(logs().find(kKey), std::string::npos);
}

TEST_F(AIClassifierTest, TimeoutAndStopEndARequest) {
  unmatched("203.0.113.7");
  const auto fp = *classifier_.GetFingerprint("203.0.113.7");
  fake_.gate = std::make_unique<testing::Gate>();
  fake_.answer = claudeAnswer("{}");
  auto server = fake_.serve();
  auto ai = make("claude", server->url());
  ai->SetRequestTimeout(300ms);
  EXPECT_THROW(ai->classifyFingerprint(fp), base::Error);

  // Stop cancels the request in flight.
  std::stop_source stop;
  ai->SetRequestTimeout(std::chrono::minutes(1));
  std::thread t([&] {
    try {
      ai->classifyFingerprint(fp, stop.get_token());
      ADD_FAILURE();
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find(http::kCanceledText), std::string::npos) << e.what();
    }
  });
  fake_.gate->AwaitWaiting(2);
  stop.request_stop();
  t.join();
  fake_.gate->Open();
}

TEST_F(AIClassifierTest, IntervalSetting) {
  struct Case {
    int64_t minutes;
    base::Duration want;
  } cases[] = {{0, 5min}, {-3, 5min}, {1, 1min}, {12, 12min}, {INT64_MAX, std::chrono::minutes(7 * 24 * 60)}};
  for (const auto& c : cases) {
    settings_.AIInterval = c.minutes;
    EXPECT_EQ(make("claude", "")->Interval(), c.want) << c.minutes;
  }
}

}  // namespace
}  // namespace torvane::detection
