// Webhook deliveries to a real HTTP receiver on loopback, recorded in a real
// SQLite file.
#include "webhook/manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "../support/http_test_server.h"
#include "../support/temp_dir.h"
#include "base/encoding.h"
#include "models/attack.h"
#include "models/mitigation.h"
#include "storage/database.h"
#include "storage/webhooks_db.h"
#include "webhook/target.h"

using namespace std::chrono_literals;
using namespace torvane;
using torvane::testing::Gate;
using torvane::testing::HttpTestServer;

namespace {

// Everything the tests wait for (rows, log lines, received posts) notifies
// this; waits end on the condition, with a generous guard against hangs.
class Signal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& cond) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, cond);
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// The real store, observed: counts List calls and announces every write.
class ObservedStore final : public storage::WebhookStorer {
 public:
  ObservedStore(storage::WebhookStorer& inner, Signal& signal) : inner_(inner), signal_(signal) {}
  void Save(const models::Webhook& w) override { inner_.Save(w); }
  std::optional<models::Webhook> Get(const std::string& id) override { return inner_.Get(id); }
  void Update(const models::Webhook& w) override { inner_.Update(w); }
  std::vector<models::Webhook> List() override {
    ++lists;
    if (failList) throw base::Error("database is locked");
    return inner_.List();
  }
  void Delete(const std::string& id) override { inner_.Delete(id); }
  void SaveDelivery(const models::WebhookDelivery& d) override {
    inner_.SaveDelivery(d);
    std::lock_guard lock(signal_.mu());
    deliveries.push_back(d);
  }
  void IncrementCounters(const std::string& id, bool success) override {
    inner_.IncrementCounters(id, success);
    {
      std::lock_guard lock(signal_.mu());
      ++counted;
    }
    signal_.Notify();
  }

  std::atomic<int> lists{0};
  std::atomic<bool> failList{false};
  std::vector<models::WebhookDelivery> deliveries;  // under signal.mu()
  int counted = 0;                                  // under signal.mu()

 private:
  storage::WebhookStorer& inner_;
  Signal& signal_;
};

struct Received {
  std::string path;
  std::string body;
  httplib::Headers headers;
};

std::string hmacHex(const std::string& body, const std::string& key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), out, &len);
  return base::HexEncode(std::span<const uint8_t>(out, len));
}

class WebhookManagerTest : public ::testing::Test {
 protected:
  WebhookManagerTest()
      : logger_(logging::Options{logging::Level::Debug, "json", ""},
                [this](std::string_view line) {
                  {
                    std::lock_guard lock(signal_.mu());
                    logs_.push_back(base::Parse(line));
                  }
                  signal_.Notify();
                }),
        server_([this](httplib::Server& s) {
          s.Post(R"(/hook/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.matches[1];
            if (name == "slow") gate_.Wait();
            {
              std::lock_guard lock(signal_.mu());
              received_.push_back({req.path, req.body, req.headers});
            }
            signal_.Notify();
            res.status = name == "fail" ? 500 : 204;
          });
        }) {}

  ~WebhookManagerTest() override { gate_.Open(); }

  models::Webhook addWebhook(const std::string& id, const std::string& url, std::vector<std::string> events,
                             std::string secret = "", bool enabled = true) {
    models::Webhook w;
    w.ID = id;
    w.URL = url;
    w.Secret = std::move(secret);
    w.Events = std::move(events);
    w.Enabled = enabled;
    w.CreatedAt = clock_.Now();
    w.UpdatedAt = clock_.Now();
    dbStore_.Save(w);
    clock_.Advance(1s);  // distinct creation times keep the list order stable
    return w;
  }

  std::unique_ptr<webhook::Manager> makeManager(config::WebhookConfig cfg = {}) {
    return std::make_unique<webhook::Manager>(cfg, logger_, store_, clock_);
  }

  size_t receivedCount() {
    std::lock_guard lock(signal_.mu());
    return received_.size();
  }
  size_t rowCount() {
    std::lock_guard lock(signal_.mu());
    return store_.counted;
  }
  bool waitRows(size_t n) {
    return signal_.WaitFor([&] { return static_cast<size_t>(store_.counted) >= n; });
  }
  std::vector<base::Json> logsWith(const std::string& msg) {
    std::lock_guard lock(signal_.mu());
    std::vector<base::Json> out;
    for (const auto& l : logs_) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }
  bool waitLog(const std::string& msg, size_t n = 1) {
    return signal_.WaitFor([&] {
      size_t c = 0;
      for (const auto& l : logs_) c += l.value("msg", "") == msg;
      return c >= n;
    });
  }

  models::Attack attack() {
    models::Attack a;
    a.ID = "att-1";
    a.TargetIP = "192.0.2.10";
    a.Direction = models::AttackDirectionInbound;
    a.AttackType = models::AttackTypeSYNFlood;
    a.Status = models::AttackStatusActive;
    a.PeakPPS = 120000;
    a.DetectedAt = clock_.Now();
    a.UpdatedAt = clock_.Now();
    return a;
  }

  base::ManualClock clock_;
  Signal signal_;
  std::vector<base::Json> logs_;    // under signal_.mu()
  std::vector<Received> received_;  // under signal_.mu()
  Gate gate_;
  torvane::testing::TempDir tmp_;
  storage::Database db_{tmp_.file("webhooks.db")};
  storage::WebhookDBStore dbStore_{db_, clock_};
  ObservedStore store_{dbStore_, signal_};
  logging::Logger logger_;
  HttpTestServer server_;
};

TEST_F(WebhookManagerTest, SignedPostsReachSubscribedWebhooksOnly) {
  addWebhook("plain", server_.url("/hook/plain"), {"attack_detected"});
  addWebhook("signed", server_.url("/hook/signed"), {"mitigation_applied", "attack_detected"}, "s3cret");
  addWebhook("other-event", server_.url("/hook/other"), {"mitigation_applied"}, "x");
  addWebhook("disabled", server_.url("/hook/disabled"), {"attack_detected"}, "", false);
  addWebhook("no-events", server_.url("/hook/none"), {});

  auto m = makeManager();
  m->Start();
  const base::Time firedAt = clock_.Now();
  models::Attack a = attack();
  m->Fire(models::WebhookEventAttackDetected, a);
  a.PeakPPS = 1;  // later changes do not reach the body
  ASSERT_TRUE(waitRows(2));
  m->Stop();

  std::lock_guard lock(signal_.mu());
  ASSERT_EQ(received_.size(), 2u);
  std::map<std::string, Received> byPath;
  for (const auto& r : received_) byPath[r.path] = r;
  ASSERT_EQ(byPath.count("/hook/plain"), 1u);
  ASSERT_EQ(byPath.count("/hook/signed"), 1u);

  const Received& signedPost = byPath["/hook/signed"];
  const Received& plainPost = byPath["/hook/plain"];
  for (const Received* r : {&signedPost, &plainPost}) {
    EXPECT_EQ(r->headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(r->headers.find("User-Agent")->second, "Varnholt-Torvane/1.0");
  }
  EXPECT_EQ(signedPost.headers.count("X-Webhook-Signature"), 1u);
  EXPECT_EQ(signedPost.headers.find("X-Webhook-Signature")->second, "sha256=" + hmacHex(signedPost.body, "s3cret"));
  EXPECT_EQ(plainPost.headers.count("X-Webhook-Signature"), 0u);

  // One payload per Fire: both bodies are the same bytes.
  EXPECT_EQ(signedPost.body, plainPost.body);
  base::Json body = base::Parse(signedPost.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "timestamp", "data"}));
  EXPECT_EQ(body["event"], "attack_detected");
  EXPECT_EQ(body["timestamp"], base::FormatRFC3339Nano(firedAt));
  EXPECT_EQ(body["data"], attack().ToJson());
  EXPECT_EQ(body["data"]["peak_pps"], 120000);

  ASSERT_EQ(store_.deliveries.size(), 2u);
  for (const auto& d : store_.deliveries) {
    EXPECT_TRUE(d.Success) << d.WebhookID;
    EXPECT_EQ(d.StatusCode, 204);
    EXPECT_EQ(d.Error, "");
    EXPECT_EQ(d.Attempt, 1);
    EXPECT_EQ(d.Event, "attack_detected");
    EXPECT_EQ(d.Payload, signedPost.body);
    EXPECT_EQ(d.ID.size(), 36u);
  }
  auto stored = dbStore_.Get("signed");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->TotalDeliveries, 1);
  EXPECT_EQ(stored->TotalSuccesses, 1);
  EXPECT_EQ(stored->TotalFailures, 0);
  EXPECT_EQ(dbStore_.Get("disabled")->TotalDeliveries, 0);
  EXPECT_EQ(dbStore_.Get("other-event")->TotalDeliveries, 0);
}

TEST_F(WebhookManagerTest, SignatureHeaderFollowsTheSetting) {
  addWebhook("signed", server_.url("/hook/signed"), {"mitigation_removed"}, "k");
  struct Case {
    std::string setting;
    std::string header;
  } cases[] = {{"", "X-Webhook-Signature"}, {"X-Hub-Signature-256", "X-Hub-Signature-256"}};
  size_t rows = 0;
  for (const auto& c : cases) {
    config::WebhookConfig cfg;
    cfg.SignatureHeader = c.setting;
    auto m = makeManager(cfg);
    m->Start();
    models::MitigationAction action;
    action.ID = "mit-1";
    action.TargetIP = "192.0.2.10";
    m->Fire(models::WebhookEventMitigationRemoved, action);
    ASSERT_TRUE(waitRows(++rows));
    m->Stop();
    std::lock_guard lock(signal_.mu());
    const Received& r = received_.back();
    ASSERT_EQ(r.headers.count(c.header), 1u) << c.header;
    EXPECT_EQ(r.headers.find(c.header)->second, "sha256=" + hmacHex(r.body, "k"));
    EXPECT_EQ(base::Parse(r.body)["data"], action.ToJson());
  }
}

TEST_F(WebhookManagerTest, FailingReceiverIsRetriedUntilMaxRetries) {
  addWebhook("fail", server_.url("/hook/fail"), {"attack_ended"});
  auto m = makeManager();  // max_retries 3
  m->Start();
  m->Fire(models::WebhookEventAttackEnded, attack());
  ASSERT_TRUE(waitRows(1));
  clock_.Advance(1s);
  m->ProcessRetries();
  ASSERT_TRUE(waitRows(2));
  clock_.Advance(2s);
  m->ProcessRetries();
  ASSERT_TRUE(waitRows(3));
  ASSERT_TRUE(waitLog("Webhook delivery failed after max retries"));
  clock_.Advance(1h);
  m->ProcessRetries();  // nothing is left to retry
  m->Stop();

  EXPECT_EQ(receivedCount(), 3u);
  std::lock_guard lock(signal_.mu());
  ASSERT_EQ(store_.deliveries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const auto& d = store_.deliveries[i];
    EXPECT_EQ(d.Attempt, i + 1);
    EXPECT_EQ(d.StatusCode, 500);
    EXPECT_EQ(d.Error, "HTTP 500");
    EXPECT_FALSE(d.Success);
    EXPECT_EQ(d.Payload, store_.deliveries[0].Payload);  // retries post the same body
  }
  auto w = dbStore_.Get("fail");
  EXPECT_EQ(w->TotalDeliveries, 3);
  EXPECT_EQ(w->TotalFailures, 3);
  EXPECT_EQ(w->TotalSuccesses, 0);
  size_t warnings = 0;
  for (const auto& l : logs_) {
    if (l.value("msg", "") != "Webhook delivery failed after max retries") continue;
    ++warnings;
    EXPECT_EQ(l["level"], "warn");
    EXPECT_EQ(l["webhook_id"], "fail");
    EXPECT_EQ(l["attempts"], 3);
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(WebhookManagerTest, RefusedConnectionLeavesARowWithTheError) {
  std::string url = "http://127.0.0.1:" + std::to_string(torvane::testing::FreeTcpPort()) + "/x";
  addWebhook("down", url, {"attack_detected"});
  config::WebhookConfig cfg;
  cfg.MaxRetries = 1;  // one attempt in all
  auto m = makeManager(cfg);
  m->Start();
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(1));
  ASSERT_TRUE(waitLog("Webhook delivery failed after max retries"));
  m->Stop();
  std::lock_guard lock(signal_.mu());
  ASSERT_EQ(store_.deliveries.size(), 1u);
  const auto& d = store_.deliveries[0];
  EXPECT_EQ(d.StatusCode, 0);
  EXPECT_FALSE(d.Success);
  EXPECT_TRUE(d.Error.starts_with("Post \"" + url + "\": ")) << d.Error;
  EXPECT_EQ(dbStore_.Get("down")->TotalFailures, 1);
}

TEST_F(WebhookManagerTest, UnusableURLIsLoggedAtEachFiringWithoutRows) {
  addWebhook("bad", "notaurl", {"attack_detected"});
  addWebhook("ftp", "ftp://127.0.0.1/x", {"attack_detected"});
  auto m = makeManager();
  m->Start();
  m->Fire(models::WebhookEventAttackDetected, attack());
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitLog("Failed to create webhook request", 4));
  m->Stop();
  EXPECT_EQ(rowCount(), 0u);
  EXPECT_EQ(dbStore_.Get("bad")->TotalDeliveries, 0);
}

TEST_F(WebhookManagerTest, FullQueueDropsAndStopAbortsPostsInFlight) {
  addWebhook("slow", server_.url("/hook/slow"), {"attack_detected"});
  auto m = makeManager();
  m->Start();
  for (int i = 0; i < webhook::kWorkers; ++i) m->Fire(models::WebhookEventAttackDetected, attack());
  gate_.AwaitWaiting(webhook::kWorkers);  // every worker is busy
  for (size_t i = 0; i < webhook::kQueueCapacity; ++i) m->Fire(models::WebhookEventAttackDetected, attack());
  EXPECT_TRUE(logsWith("Webhook delivery queue full, dropping").empty());
  m->Fire(models::WebhookEventAttackDetected, attack());
  auto dropped = logsWith("Webhook delivery queue full, dropping");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["webhook_id"], "slow");
  EXPECT_EQ(dropped[0]["level"], "warn");

  // Stop aborts the five posts in flight: each leaves a failed row with the
  // cancellation's text and is not retried; the queued jobs are dropped.
  m->Stop();
  {
    std::lock_guard lock(signal_.mu());
    ASSERT_EQ(store_.deliveries.size(), static_cast<size_t>(webhook::kWorkers));
    for (const auto& d : store_.deliveries) {
      EXPECT_FALSE(d.Success);
      EXPECT_EQ(d.StatusCode, 0);
      EXPECT_NE(d.Error.find(http::kCanceledText), std::string::npos) << d.Error;
      EXPECT_EQ(d.Attempt, 1);
    }
  }
  EXPECT_TRUE(logsWith("Webhook delivery failed after max retries").empty());

  // Fire after Stop queues nothing, reads nothing and does not fail.
  int lists = store_.lists;
  m->Fire(models::WebhookEventAttackDetected, attack());
  m->ProcessRetries();
  m->Stop();
  EXPECT_EQ(store_.lists, lists);
  EXPECT_EQ(rowCount(), static_cast<size_t>(webhook::kWorkers));
}

TEST_F(WebhookManagerTest, FireNeverReadsTheStoreAndTheListIsCachedForThirtySeconds) {
  addWebhook("plain", server_.url("/hook/plain"), {"attack_detected"});
  auto m = makeManager();
  // Not started: with the cache cold, Fire only queues the event (it runs
  // under the detection and mitigation locks); a worker reads the list.
  m->Fire(models::WebhookEventAttackDetected, attack());
  EXPECT_EQ(store_.lists, 0);
  m->Start();
  ASSERT_TRUE(waitRows(1));
  EXPECT_EQ(store_.lists, 1);
  clock_.Advance(29s);
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(2));
  EXPECT_EQ(store_.lists, 1);
  clock_.Advance(1s);
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(3));
  EXPECT_EQ(store_.lists, 2);
  m->InvalidateWebhookCache();
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(4));
  EXPECT_EQ(store_.lists, 3);

  // A failed read drops the event with an error and leaves the cache out of
  // date, so the next event reads again.
  m->InvalidateWebhookCache();
  store_.failList = true;
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitLog("Failed to list webhooks for firing"));
  auto errors = logsWith("Failed to list webhooks for firing");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "database is locked");
  store_.failList = false;
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(5));
  EXPECT_EQ(store_.lists, 5);
  m->Stop();
}

TEST_F(WebhookManagerTest, ARetryThatFindsTheQueueFullIsCountedLoggedAndRecorded) {
  addWebhook("fail", server_.url("/hook/fail"), {"attack_ended"});
  addWebhook("slow", server_.url("/hook/slow"), {"attack_detected"});
  auto m = makeManager();  // max_retries 3
  m->Start();
  m->Fire(models::WebhookEventAttackEnded, attack());
  ASSERT_TRUE(waitRows(1));  // first attempt failed; its retry is due in 1 s

  for (int i = 0; i < webhook::kWorkers; ++i) m->Fire(models::WebhookEventAttackDetected, attack());
  gate_.AwaitWaiting(webhook::kWorkers);
  for (size_t i = 0; i < webhook::kQueueCapacity; ++i) m->Fire(models::WebhookEventAttackDetected, attack());
  clock_.Advance(1s);
  m->ProcessRetries();  // (or the retry task, whichever comes first)
  ASSERT_TRUE(waitLog("Webhook retry dropped, delivery queue full"));
  ASSERT_TRUE(waitRows(2));

  EXPECT_EQ(m->RetriesDropped(), 1u);
  auto dropped = logsWith("Webhook retry dropped, delivery queue full");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["webhook_id"], "fail");
  EXPECT_EQ(dropped[0]["attempt"], 2);
  {
    std::lock_guard lock(signal_.mu());
    ASSERT_EQ(store_.deliveries.size(), 2u);
    const auto& d = store_.deliveries[1];
    EXPECT_EQ(d.WebhookID, "fail");
    EXPECT_EQ(d.Attempt, 2);
    EXPECT_FALSE(d.Success);
    EXPECT_EQ(d.StatusCode, 0);
    EXPECT_EQ(d.Error, "delivery queue full");
    EXPECT_EQ(d.Payload, store_.deliveries[0].Payload);
  }
  auto w = dbStore_.Get("fail");
  EXPECT_EQ(w->TotalDeliveries, 2);
  EXPECT_EQ(w->TotalFailures, 2);
  m->Stop();
}

TEST_F(WebhookManagerTest, NewWebhookIsSeenAfterTheCacheIsEmptied) {
  addWebhook("early", server_.url("/hook/early"), {"attack_detected"});
  auto m = makeManager();
  m->Start();
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(1));  // the list without "late" is cached
  addWebhook("late", server_.url("/hook/late"), {"attack_detected"});
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(2));  // still the cached list
  m->InvalidateWebhookCache();
  m->Fire(models::WebhookEventAttackDetected, attack());
  ASSERT_TRUE(waitRows(4));
  m->Stop();
  std::lock_guard lock(signal_.mu());
  size_t late = 0;
  for (const auto& r : received_) late += r.path == "/hook/late";
  EXPECT_EQ(late, 1u);
  EXPECT_EQ(received_.size(), 4u);
}

TEST(WebhookRetryDelay, DoublesAndIsCapped) {
  struct Case {
    int64_t attempt;
    std::chrono::seconds want;
  } cases[] = {{0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {9, 256s}, {10, 300s}, {64, 300s}, {1000000, 300s}};
  for (const auto& c : cases) EXPECT_EQ(webhook::RetryDelay(c.attempt), c.want) << c.attempt;
}

TEST(WebhookHMAC, KnownVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(webhook::ComputeHMAC("what do ya want for nothing?", "Jefe"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Targets the node does not post to, written in the forms libcurl reads:
// refused when entered and, for a webhook stored before the check, at
// delivery. Nothing here is dialled: each delivery is only tried once the
// entry check has refused the same URL.
const char* const kRefusedTargets[] = {
    "http://169.254.169.254/latest/meta-data/",
    "http://2852039166/",                        // 169.254.169.254 as one decimal number
    "http://0xa9fea9fe/",                        // ... in hexadecimal
    "http://0251.0376.0251.0376/",               // ... in octal octets
    "http://169.254.43518/",                     // ... with the last two octets as one
    "http://[::ffff:169.254.169.254]/",          // IPv4-mapped
    "http://[::ffff:a9fe:a9fe]/",                // IPv4-mapped, in hexadecimal
    "http://[0:0:0:0:0:ffff:169.254.169.254]/",  // IPv4-mapped, uncompressed
    "http://[fe80::1%25eth0]:8080/hook",         // link-local with a zone
    "http://[::a9fe:a9fe]/",                     // IPv4-compatible
    "http://[64:ff9b::169.254.169.254]/",        // NAT64
    "http://[64:ff9b:1:a9fe:a9:fe00::]/",        // local NAT64 (/48)
    "http://[2002:a9fe:a9fe::1]/",               // 6to4
    "http://[::ffff:0:a9fe:a9fe]/x",             // IPv4-translated
    "http://[::ffff:0:0.0.0.0]/",                // IPv4-translated unspecified
    "http://[::ffff:0:e000:1]/",                 // IPv4-translated multicast
    "http://[::ffff:0:ffff:ffff]/",              // IPv4-translated broadcast
    "http://[FE80::A9FE:A9FE]/",
    "https://169.254.1.1:8443/",
    "http://0.0.0.0:80/",
    "http://0/",
    "http://[::]/",
    "http://224.0.0.1/",
    "http://[ff02::1]/",
    "http://255.255.255.255/",
    "http://0xffffffff/",
};

TEST(WebhookTarget, LinkLocalUnspecifiedMulticastAndBroadcastAreRefusedInEveryForm) {
  for (const char* url : kRefusedTargets) {
    EXPECT_THROW(webhook::CheckTargetURL(url), webhook::TargetRefused) << url;
    EXPECT_THROW(webhook::ResolveTarget(url), webhook::TargetRefused) << url;
  }
  // Loopback, private and public receivers stay allowed; a name is judged
  // when it is looked up, at delivery (localhost is looked up in the hosts
  // file, nothing outside).
  for (const char* url :
       {"http://127.0.0.1:9000/", "http://2130706433/", "http://[::1]/", "http://10.1.2.3/", "http://192.168.1.1/",
        "http://[fd00::1]/", "https://203.0.113.5/", "https://[64:ff9b::203.0.113.5]/", "https://[2002:cb00:7105::1]/",
        "https://[::ffff:0:cb00:7105]/", "https://hooks.example/", "http://localhost:9000/"}) {
    EXPECT_NO_THROW(webhook::CheckTargetURL(url)) << url;
  }
  auto pinned = webhook::ResolveTarget("http://localhost:9000/x");
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_TRUE(pinned[0].starts_with("localhost:9000:")) << pinned[0];
  EXPECT_NE(pinned[0].find("127.0.0.1"), std::string::npos) << pinned[0];
  EXPECT_TRUE(webhook::ResolveTarget("http://127.0.0.1:9000/").empty()) << "an address needs no pinning";
  EXPECT_THROW(webhook::CheckTargetURL("http:/erin:Secret@127.0.0.1/hook"), http::RequestError);
}

TEST_F(WebhookManagerTest, DeliveryRefusesStoredTargetsAndStillReachesLoopback) {
  auto m = makeManager();
  m->Start();
  size_t rows = 0;
  for (const char* url : kRefusedTargets) {
    ASSERT_THROW(webhook::CheckTargetURL(url), webhook::TargetRefused) << url;
    models::Webhook w;
    w.ID = "stored";
    w.URL = url;
    w.Secret = "s";
    auto out = m->DeliverNow(w, models::WebhookEventAttackDetected, base::Json::object());
    EXPECT_FALSE(out.Success) << url;
    EXPECT_EQ(out.StatusCode, 0) << url;
    EXPECT_TRUE(out.Error.starts_with("target refused: ")) << url << ": " << out.Error;
    ++rows;
  }
  EXPECT_EQ(rowCount(), rows) << "each refused attempt is recorded";
  EXPECT_EQ(receivedCount(), 0u);

  const std::string port = std::to_string(server_.port());
  for (const std::string& url : {server_.url("/hook/plain"), "http://localhost:" + port + "/hook/name",
                                 "http://2130706433:" + port + "/hook/decimal"}) {
    models::Webhook w;
    w.ID = "local";
    w.URL = url;
    auto out = m->DeliverNow(w, models::WebhookEventAttackDetected, base::Json::object());
    EXPECT_TRUE(out.Success) << url << ": " << out.Error;
    EXPECT_EQ(out.StatusCode, 204) << url;
  }
  m->Stop();
  EXPECT_EQ(receivedCount(), 3u);
}

}  // namespace
