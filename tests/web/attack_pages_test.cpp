// The attack, mitigation and BGP pages' actions over real HTTP on
// loopback, with real SQLite stores, the real mitigation engine (over a
// speaker that books in memory) and a real, unconnected BGP speaker.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <regex>

#include "../mitigation/fake_speaker.h"
#include "../support/gobgpd.h"
#include "../mitigation/full_store.h"
#include "../detection/flows.h"
#include "bgp/speaker.h"
#include "detection/engine.h"
#include "config/store.h"
#include "http/client.h"
#include "mitigation/engine.h"
#include "peer/manager.h"
#include "router_server.h"
#include "storage/attacks_db.h"
#include "storage/database.h"
#include "storage/mitigations_db.h"
#include "storage/network_prefixes_db.h"
#include "storage/protected_db.h"
#include "storage/users_db.h"
#include "temp_dir.h"
#include "toast_link.h"
#include "web/console.h"
#include "web/format.h"

namespace torvane::web {
namespace {

using namespace std::chrono_literals;
using torvane::testing::TempDir;

constexpr char kOwnTarget[] = "192.0.2.10";

// The attack store, with writes that fail on request.
class FlakyAttacks final : public storage::AttackStorer {
 public:
  explicit FlakyAttacks(storage::AttackStorer& inner) : inner_(inner) {}
  void Save(const models::Attack& a) override { inner_.Save(a); }
  std::optional<models::Attack> Get(const std::string& id) override { return inner_.Get(id); }
  void Update(const models::Attack& a) override {
    if (failUpdate) throw base::Error("disk I/O error");
    inner_.Update(a);
  }
  std::vector<models::Attack> List(const std::string& s, const std::string& t, const std::string& d, base::Time since,
                                   int limit) override {
    return inner_.List(s, t, d, since, limit);
  }
  std::vector<models::Attack> ListActive() override { return inner_.ListActive(); }
  int64_t CountActive() override { return inner_.CountActive(); }
  void Delete(const std::string& id) override { inner_.Delete(id); }

  std::atomic<bool> failUpdate{false};

 private:
  storage::AttackStorer& inner_;
};

config::Config completedSetup() {
  config::Config cfg = config::Defaults();
  cfg.SetupComplete = true;
  return cfg;
}

struct Options {
  bool engine = true;
  bool speaker = true;
  bool engineRoutes = true;  // false: the engine has no speaker (BGP off)
  detection::Engine* detector = nullptr;
  // The console's speaker keeps a session with this router.
  torvane::testing::Gobgpd* router = nullptr;
  peer::Manager* peers = nullptr;
};

// One console on its own database: own network 192.0.2.0/24.
class Node {
 public:
  explicit Node(Options o = {})
      : db_(tmp_.file("node.db")),
        users_(db_),
        attacksDB_(db_),
        attacks_(attacksDB_),
        mitigations_(db_),
        protected_(db_),
        prefixes_(db_),
        disk(mitigations_),
        store_(completedSetup()) {
    models::NetworkPrefix p;
    p.ID = "net-1";
    p.Prefix = "192.0.2.0/24";
    p.CreatedAt = p.UpdatedAt = base::SystemClock::Instance().Now();
    prefixes_.Save(p);

    node::Components deps;
    deps.storage.userStore = &users_;
    deps.storage.attackStore = &attacks_;
    deps.storage.mitigationStore = &mitigations_;
    deps.storage.protectedStore = &protected_;
    deps.storage.networkPrefixStore = &prefixes_;
    deps.detection.detectionEngine = o.detector;
    deps.cluster.peerManager = o.peers;
    if (o.engine) {
      engine_ = std::make_unique<mitigation::Engine>(mitigation::MitigationConfig{3600}, "edge-test",
                                                     logging::Logger::Nop(), disk, &protected_);
      if (o.engineRoutes) engine_->SetBGPSpeaker(&routes);
      engine_->SetBlockScope(
          [this](const std::string& ip) { return protected_.IsProtected(ip) || prefixes_.ContainsIP(ip); });
      engine_->Start(false);
      deps.mitigation.mitigator = engine_.get();
    }
    if (o.speaker) {
      config::BGPConfig cfg;
      cfg.Enabled = true;
      cfg.LocalASN = 65000;
      cfg.RouterID = "10.255.0.2";
      cfg.ListenPort = 0;  // no listening, no neighbours: paths are only booked
      bgp::SpeakerOptions so;
      if (o.router != nullptr) {
        cfg.Neighbors = {"127.0.0.1"};
        cfg.HoldTime = 3;
        so.RemotePort = static_cast<uint16_t>(o.router->BgpPort());
        so.LocalAddress = "127.0.0.2";  // the router's passive neighbour
        so.ConnectRetry = 1;
      }
      speaker_ = std::make_unique<bgp::Speaker>(cfg, logging::Logger::Nop(), so);
      speaker_->Start();
      deps.mitigation.bgpSpeaker = speaker_.get();
    }
    Settings settings;
    settings.sessionKey = std::string(32, 'k');
    settings.mode = "standalone";
    handler_ = std::make_unique<WebConsole>(logging::Logger::Nop(), ConfigSource::Of(store_), settings, deps);
    handler_->RegisterRoutes(router_);
    server_ = std::make_unique<torvane::testing::RouterServer>(router_);
    std::tie(cookie_, csrf_) = session("operator");
  }
  ~Node() {
    server_.reset();
    if (engine_) engine_->Stop();
    if (speaker_) speaker_->Stop();
  }

  // A session of a user with that role, and its CSRF token.
  std::pair<std::string, std::string> session(const std::string& role) {
    models::User u;
    u.ID = "user-" + role;
    u.Username = role + "-user";
    u.PasswordHash = storage::UserDBStore::HashPassword("password-" + role);
    u.Role = role;
    u.Active = true;
    users_.Save(u);
    std::string token = handler_->SessionChecker().CreateSessionToken(u.ID, u.Username, u.Role);
    return {std::string(kSessionCookieName) + "=" + token, handler_->CSRFToken(token)};
  }

  struct Post {
    std::string form;
    bool htmx = false;
    std::string role = "operator";
    bool csrf = true;
  };

  http::Response post(const std::string& path, Post p) {
    auto [cookie, csrf] = p.role == "operator" ? std::pair(cookie_, csrf_) : session(p.role);
    http::Request r;
    r.Method = "POST";
    r.URL = server_->url(path);
    r.Timeout = 30s;
    r.Body = p.form;
    r.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    r.Header.emplace_back("Cookie", cookie);
    if (p.csrf) r.Header.emplace_back("X-CSRF-Token", csrf);
    if (p.htmx) r.Header.emplace_back("HX-Request", "true");
    // A toast as the page shows it to that session, not its code.
    return torvane::testing::WithReadableToasts(client_.Do(r), [this, cookie = cookie](const std::string& at) {
      http::Request g;
      g.URL = server_->url(at);
      g.Timeout = 30s;
      g.Header.emplace_back("Cookie", cookie);
      return client_.Do(g).Body;
    });
  }
  // The location a non-HTMX action answers with.
  std::string action(const std::string& path, const std::string& form = "") {
    auto r = post(path, {form});
    EXPECT_EQ(r.StatusCode, 302) << path << " " << r.Body;
    return r.Get("Location");
  }

  http::Response get(const std::string& path) {
    http::Request r;
    r.URL = server_->url(path);
    r.Timeout = 30s;
    r.Header.emplace_back("Cookie", cookie_);
    return client_.Do(r);
  }

  models::Attack addAttack(const std::string& id, const std::string& target, std::vector<std::string> sources) {
    models::Attack a;
    a.ID = id;
    a.TargetIP = target;
    a.Direction = models::AttackDirectionInbound;
    a.AttackType = models::AttackTypeSYNFlood;
    a.Status = models::AttackStatusActive;
    a.PeakPPS = a.CurrentPPS = 250000;
    a.PeakBPS = a.CurrentBPS = 3000000000;
    a.UniqueSourceIPs = static_cast<int64_t>(sources.size());
    a.TopSources = std::move(sources);
    a.DetectedAt = a.UpdatedAt = base::SystemClock::Instance().Now();
    attacksDB_.Save(a);
    return a;
  }

  std::optional<models::MitigationAction> active(const std::string& target) {
    if (!engine_) return std::nullopt;
    for (const auto& m : engine_->GetActiveMitigations()) {
      if (m.TargetIP == target) return m;
    }
    return std::nullopt;
  }

  std::vector<std::string> bookedPaths() {
    std::vector<std::string> names;
    for (const auto& p : speaker_->ListActivePaths()) names.push_back(p.RuleName);
    std::sort(names.begin(), names.end());
    return names;
  }

  mitigation::testing::FakeSpeaker routes;  // the engine's routers
  mitigation::Engine& engine() { return *engine_; }
  FlakyAttacks& attacks() { return attacks_; }
  storage::MitigationDBStore& mitigations() { return mitigations_; }
  storage::AttackDBStore& storedAttacks() { return attacksDB_; }
  storage::ProtectedDBStore& protectedPrefixes() { return protected_; }
  bgp::Speaker& speaker() { return *speaker_; }

 private:
  TempDir tmp_;
  storage::Database db_;
  storage::UserDBStore users_;
  storage::AttackDBStore attacksDB_;
  FlakyAttacks attacks_;
  storage::MitigationDBStore mitigations_;
  storage::ProtectedDBStore protected_;
  storage::NetworkPrefixDBStore prefixes_;

 public:
  mitigation::testing::FullDiskStore disk;  // the engine's view of mitigations_

 private:
  config::Store store_;
  std::unique_ptr<mitigation::Engine> engine_;
  std::unique_ptr<bgp::Speaker> speaker_;
  std::unique_ptr<WebConsole> handler_;
  http::Router router_;
  std::unique_ptr<torvane::testing::RouterServer> server_;
  http::Client client_;
  std::string cookie_, csrf_;
};

TEST(AttackActionsTest, OnlyTheOwnNetworkIsMitigatedFromTheConsole) {
  Node node;
  node.addAttack("outside", "203.0.113.5", {"198.51.100.1"});
  node.addAttack("loopback", "127.0.0.1", {"198.51.100.1"});
  struct Case {
    const char* path;
    std::string form;
    const char* location;
  } cases[] = {
      {"/ui/attacks/outside/mitigate", "", "/ui/attacks/outside?error=Target+is+outside+the+own+network"},
      {"/ui/attacks/outside/block-sources", "", "/ui/attacks/outside?error=Target+is+outside+the+own+network"},
      {"/ui/attacks/loopback/mitigate", "", "/ui/attacks/loopback?error=Target+is+not+a+unicast+address"},
      {"/ui/mitigations", "target_ip=203.0.113.5", "/ui/mitigations?error=Target+is+outside+the+own+network"},
      {"/ui/mitigations", "target_ip=224.0.0.1", "/ui/mitigations?error=Target+is+not+a+unicast+address"},
      {"/ui/mitigations", "target_ip=not-an-ip", "/ui/mitigations?error=Target+is+not+a+unicast+address"},
      {"/ui/bgp/blackhole", "target_ip=203.0.113.5", "/ui/bgp?error=Target+is+outside+the+own+network"},
      {"/ui/bgp/flowspec", "target_ip=+0.0.0.0+", "/ui/bgp?error=Target+is+not+a+unicast+address"},
  };
  for (const auto& c : cases) EXPECT_EQ(node.action(c.path, c.form), c.location) << c.path << " " << c.form;
  EXPECT_TRUE(node.routes.adds.empty());
  EXPECT_TRUE(node.engine().GetActiveMitigations().empty());
  EXPECT_TRUE(node.bookedPaths().empty());
  EXPECT_EQ(node.engine().Guard().RefusedCount(), std::size(cases));
}

TEST(AttackActionsTest, AnotherPartysMitigationIsNeitherReplacedNorRedated) {
  Node node;
  node.addAttack("a1", kOwnTarget, {"198.51.100.1", "198.51.100.2"});
  ASSERT_EQ(node.engine().ExecuteBlock(kOwnTarget, "null-route", {}, "ops-ticket-7"), mitigation::BlockResult::Applied);
  const auto before = node.active(kOwnTarget);
  ASSERT_TRUE(before);
  node.routes.ClearCalls();

  const std::string refused = "error=Target+already+has+an+active+mitigation";
  EXPECT_EQ(node.action("/ui/attacks/a1/mitigate"), "/ui/attacks/a1?" + refused);
  EXPECT_EQ(node.action("/ui/attacks/a1/block-sources"), "/ui/attacks/a1?" + refused);
  EXPECT_EQ(node.action("/ui/mitigations", "target_ip=192.0.2.10&duration=30"), "/ui/mitigations?" + refused);

  EXPECT_EQ(node.active(kOwnTarget), before);
  EXPECT_TRUE(node.routes.adds.empty());
  auto stored = node.mitigations().GetActiveByTargetIP(kOwnTarget);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].CreatedBy, "redis:ops-ticket-7");
  EXPECT_EQ(stored[0].ExpiresAt, before->ExpiresAt);
  EXPECT_EQ(node.attacks().Get("a1")->MitigationID, "");
}

TEST(AttackActionsTest, MitigateNullRoutesAnUnprotectedTargetAndNotesItOnTheAttack) {
  Node node;
  node.addAttack("a1", kOwnTarget, {"198.51.100.1"});
  EXPECT_EQ(node.action("/ui/attacks/a1/mitigate"), "/ui/attacks/a1?success=Mitigation+applied+for+192.0.2.10");
  auto m = node.active(kOwnTarget);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, models::MitigationTypeNullRoute);
  EXPECT_EQ(m->CreatedBy.rfind("redis:webui-attack:a1:", 0), 0u) << m->CreatedBy;
  EXPECT_TRUE(node.routes.Has("NR-192.0.2.10"));
  EXPECT_EQ(node.attacks().Get("a1")->MitigationID, "webui:a1");

  // Protected without a scrubbing engine: a filter of the top sources.
  models::ProtectedPrefix p;
  p.ID = "prot-1";
  p.Prefix = "192.0.2.20/32";
  p.ProtectionMode = "standard";
  node.protectedPrefixes().Save(p);
  node.addAttack("a2", "192.0.2.20", {"198.51.100.7"});
  EXPECT_EQ(node.action("/ui/attacks/a2/mitigate"), "/ui/attacks/a2?success=Mitigation+applied+for+192.0.2.20");
  ASSERT_TRUE(node.active("192.0.2.20"));
  EXPECT_EQ(node.active("192.0.2.20")->Type, models::MitigationTypeFilter);
  EXPECT_TRUE(node.routes.Has("SRCBLK-192-0-2-20-198-51-100-7"));
}

TEST(AttackActionsTest, BlockTopSourcesIsOneFilterOfTheTargetAndCountsWhatWasAnnounced) {
  Node node;
  node.addAttack("a1", kOwnTarget, {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"});
  node.routes.failAdd.insert("SRCBLK-192-0-2-10-198-51-100-2");
  EXPECT_EQ(node.action("/ui/attacks/a1/block-sources"), "/ui/attacks/a1?success=Blocked+3+top+source+IPs");
  auto active = node.engine().GetActiveMitigations();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].TargetIP, kOwnTarget);
  EXPECT_EQ(active[0].Type, models::MitigationTypeFilter);
  EXPECT_EQ(node.engine().BlockedSources(kOwnTarget),
            (std::vector<std::string>{"198.51.100.1", "198.51.100.3", "198.51.100.4"}));

  // Every source refused: no filter is recorded and the operator is told.
  node.addAttack("a2", "192.0.2.11", {"198.51.100.9"});
  node.routes.failAll = true;
  EXPECT_EQ(node.action("/ui/attacks/a2/block-sources"), "/ui/attacks/a2?error=Failed+to+block+source+IPs");
  EXPECT_FALSE(node.active("192.0.2.11"));

  node.addAttack("none", "192.0.2.12", {});
  EXPECT_EQ(node.action("/ui/attacks/none/block-sources"), "/ui/attacks/none?error=No+source+IPs+to+block");
  EXPECT_EQ(node.action("/ui/attacks/nope/block-sources"), "/ui/attacks?error=Attack+not+found");
  EXPECT_EQ(node.action("/ui/attacks/nope/mitigate"), "/ui/attacks?error=Attack+not+found");
  EXPECT_EQ(node.action("/ui/attacks/nope/dismiss"), "/ui/attacks?error=Attack+not+found");
}

TEST(AttackActionsTest, DismissEndsTheRecordAndAFailedWriteIsAnError) {
  Node node;
  node.addAttack("a1", kOwnTarget, {"198.51.100.1"});
  node.attacks().failUpdate = true;
  EXPECT_EQ(node.action("/ui/attacks/a1/dismiss"), "/ui/attacks/a1?error=Failed+to+dismiss+attack");
  EXPECT_EQ(node.attacks().Get("a1")->Status, models::AttackStatusActive);

  node.attacks().failUpdate = false;
  EXPECT_EQ(node.action("/ui/attacks/a1/dismiss"), "/ui/attacks?success=Attack+dismissed");
  auto a = node.attacks().Get("a1");
  EXPECT_EQ(a->Status, models::AttackStatusEnded);
  EXPECT_TRUE(a->EndedAt.has_value());
  EXPECT_EQ(a->CurrentPPS, 0u);
  // A dismissal changes no mitigation.
  EXPECT_TRUE(node.engine().GetActiveMitigations().empty());
}

TEST(AttackActionsTest, WithoutAnEngineEveryMitigationActionIsAnError) {
  Node node({.engine = false});
  node.addAttack("a1", kOwnTarget, {"198.51.100.1"});
  const std::string none = "error=Mitigation+engine+not+available";
  EXPECT_EQ(node.action("/ui/attacks/a1/mitigate"), "/ui/attacks/a1?" + none);
  EXPECT_EQ(node.action("/ui/attacks/a1/block-sources"), "/ui/attacks/a1?" + none);
  EXPECT_EQ(node.action("/ui/mitigations", "target_ip=192.0.2.10"), "/ui/mitigations?" + none);
  EXPECT_EQ(node.action("/ui/mitigations/remove", "target_ip=192.0.2.10"), "/ui/mitigations?" + none);
  // The own network is unknown without the engine's guard.
  EXPECT_EQ(node.action("/ui/bgp/blackhole", "target_ip=192.0.2.10"), "/ui/bgp?" + none);
  EXPECT_TRUE(node.bookedPaths().empty());
  EXPECT_EQ(node.attacks().Get("a1")->MitigationID, "");
}

TEST(MitigationPageTest, CreateGivesTheChosenLifetimeToTheEnginesRecord) {
  Node node;
  const auto now = base::SystemClock::Instance().Now();
  EXPECT_EQ(node.action("/ui/mitigations", "target_ip=192.0.2.10&type=null-route&duration=30"),
            "/ui/mitigations?success=Mitigation+created+for+192.0.2.10");
  auto m = node.active(kOwnTarget);
  ASSERT_TRUE(m && m->ExpiresAt);
  EXPECT_EQ(m->CreatedBy, "webui");
  EXPECT_GE(*m->ExpiresAt, now + 30min - 5s);
  EXPECT_LE(*m->ExpiresAt, now + 30min + 60s);
  auto stored = node.mitigations().GetActiveByTargetIP(kOwnTarget);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].CreatedBy, "webui");
  EXPECT_EQ(stored[0].ExpiresAt, m->ExpiresAt);

  struct Case {
    std::string form;
    std::string location;
  } cases[] = {
      {"target_ip=", "/ui/mitigations?error=Target+IP+is+required"},
      {"target_ip=192.0.2.11&type=filter", "/ui/mitigations?error=A+filter+needs+a+source+IP"},
      {"target_ip=192.0.2.12&type=filter&source_ip=198.51.100.4&duration=x&global=on",
       "/ui/mitigations?success=Mitigation+created+for+192.0.2.12"},
  };
  for (const auto& c : cases) EXPECT_EQ(node.action("/ui/mitigations", c.form), c.location) << c.form;
  EXPECT_FALSE(node.active("192.0.2.11"));
  EXPECT_TRUE(node.routes.Has("SRCBLK-192-0-2-12-198-51-100-4"));
  EXPECT_EQ(node.active("192.0.2.12")->CreatedBy.rfind("redis:webui:192.0.2.12:", 0), 0u);

  // An engine failure shows the engine's reason.
  node.routes.failAll = true;
  auto failed = node.action("/ui/mitigations", "target_ip=192.0.2.13");
  EXPECT_EQ(failed.rfind("/ui/mitigations?error=Failed+to+create+mitigation%3A+", 0), 0u) << failed;
  EXPECT_NE(failed.find("announce+refused"), std::string::npos) << failed;
}

// A global block made while the one peer is down: the answer and the page
// name the edge that has not taken it; once the peer is up it has the
// block, and the page names nobody.
TEST(MitigationPageTest, AGlobalBlockNamesTheEdgesThatHaveNotTakenIt) {
  const std::string peerAddr = "127.0.0.1:" + std::to_string(torvane::testing::FreeTcpPort());
  peer::ManagerOptions o;
  o.listenHost = "127.0.0.1";
  o.discoveryInterval = 100ms;
  o.statusInterval = 50ms;
  o.conn.minBackoff = 20ms;
  o.conn.maxBackoff = 200ms;
  peer::Manager peers("edge-test", 0, {peerAddr}, nullptr, logging::Logger::Nop(), base::SystemClock::Instance(), o);
  peers.Start();
  Node node({.peers = &peers});

  const std::string created = node.action("/ui/mitigations", "target_ip=192.0.2.14&type=null-route&global=on");
  EXPECT_EQ(created.rfind("/ui/mitigations?error=Mitigation+created+for+192.0.2.14", 0), 0u) << created;
  EXPECT_NE(created.find("not+yet+taken+by%3A+" + QueryEscape(peerAddr)), std::string::npos) << created;
  EXPECT_TRUE(node.active("192.0.2.14"));
  // Stored as global, so that a restart offers it again; a block made
  // without the box is not.
  ASSERT_EQ(node.mitigations().GetActiveByTargetIP("192.0.2.14").size(), 1u);
  EXPECT_TRUE(node.mitigations().GetActiveByTargetIP("192.0.2.14")[0].Global);
  EXPECT_EQ(node.action("/ui/mitigations", "target_ip=192.0.2.15&type=null-route"),
            "/ui/mitigations?success=Mitigation+created+for+192.0.2.15");
  ASSERT_EQ(node.mitigations().GetActiveByTargetIP("192.0.2.15").size(), 1u);
  EXPECT_FALSE(node.mitigations().GetActiveByTargetIP("192.0.2.15")[0].Global);
  auto page = node.get("/ui/mitigations").Body;
  EXPECT_NE(page.find("Global blocks not yet taken by every edge"), std::string::npos);
  EXPECT_NE(page.find(peerAddr), std::string::npos);

  std::mutex mu;
  std::vector<peer::Message> got;
  // It serves connections from the console's host, a peer host of its own.
  peer::Manager b("edge-b", std::stoll(peerAddr.substr(peerAddr.rfind(':') + 1)), {"127.0.0.1:9"}, nullptr,
                  logging::Logger::Nop(), base::SystemClock::Instance(), o);
  b.SetCommandHandler([&](const peer::Message& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
  });
  b.Start();
  auto blocked = [&] {
    std::lock_guard lock(mu);
    return std::any_of(got.begin(), got.end(),
                       [](const auto& m) { return m.Type == "block" && m.TargetIP == "192.0.2.14"; });
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!(blocked() && peers.PendingBlocks().empty()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(blocked());
  EXPECT_EQ(node.get("/ui/mitigations").Body.find("Global blocks not yet taken"), std::string::npos);
  b.Stop();
  peers.Stop();
}

TEST(MitigationPageTest, RowRemovalsAndRefusalsOfHTMXRequestsAnswerWithHXRedirect) {
  Node node;
  ASSERT_EQ(node.engine().ExecuteBlock(kOwnTarget, "null-route", {}, "t-1"), mitigation::BlockResult::Applied);
  auto rows = node.get("/htmx/mitigations");
  EXPECT_NE(rows.Body.find("hx-post=\"/ui/mitigations/remove\""), std::string::npos) << rows.Body;

  struct Case {
    const char* name;
    Node::Post post;
    long status;
    const char* redirect;
  } cases[] = {
      {"viewer", {"target_ip=192.0.2.10", true, "viewer"}, 200, "/ui/mitigations?error=Permission+denied"},
      {"no CSRF token",
       {"target_ip=192.0.2.10", true, "operator", false},
       403,
       "/ui/mitigations?error=Invalid+CSRF+token"},
      {"operator", {"target_ip=192.0.2.10", true}, 200, "/ui/mitigations?success=Mitigation+removed+for+192.0.2.10"},
  };
  for (const auto& c : cases) {
    const bool activeBefore = node.active(kOwnTarget).has_value();
    auto r = node.post("/ui/mitigations/remove", c.post);
    EXPECT_EQ(r.StatusCode, c.status) << c.name;
    EXPECT_EQ(r.Get("HX-Redirect"), c.redirect) << c.name;
    EXPECT_EQ(r.Get("Location"), "") << c.name;
    if (std::string(c.name) != "operator") {
      EXPECT_EQ(node.active(kOwnTarget).has_value(), activeBefore) << c.name;
    }
  }
  EXPECT_FALSE(node.active(kOwnTarget));
  EXPECT_FALSE(node.routes.Has("NR-192.0.2.10"));
  // A plain form post still gets its 302; a removal that removed nothing
  // says so.
  EXPECT_EQ(node.action("/ui/mitigations/remove", "target_ip=192.0.2.99"),
            "/ui/mitigations?error=No+active+mitigation+for+192.0.2.99");
}

TEST(MitigationPageTest, RowsSayWhetherTheRouteLeftTheNode) {
  struct Case {
    const char* name;
    bool engineRoutes;
    bool established;
    const char* route;
    const char* statusClass;
  } cases[] = {
      {"BGP off", false, true, "Not announced: no route left this node", "bg-yellow-900"},
      {"no session", true, false, "Not at a router: no BGP session established", "bg-yellow-900"},
      {"announced", true, true, "Announced", "bg-green-900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.engineRoutes = c.engineRoutes;
    Node node(o);
    node.routes.established = c.established;
    EXPECT_EQ(node.action("/ui/mitigations", "target_ip=192.0.2.10"),
              "/ui/mitigations?success=Mitigation+created+for+192.0.2.10");
    const std::string rows = node.get("/htmx/mitigations").Body;
    EXPECT_NE(rows.find(std::string(">") + c.route + "<"), std::string::npos) << rows;
    EXPECT_NE(rows.find(std::string(c.statusClass) + " text-"), std::string::npos) << rows;
    const std::string page = node.get("/ui/mitigations").Body;
    EXPECT_NE(page.find(c.route), std::string::npos);
    // The top bar counts what is at no router apart.
    const bool unrouted = std::string(c.name) != "announced";
    EXPECT_EQ(page.find("(1 not at a router)") != std::string::npos, unrouted) << page;
  }
}

TEST(MitigationPageTest, ABlockWhoseRecordCannotBeSavedIsListedAndTheAnswerSaysSo) {
  Node node;
  node.disk.full = true;
  EXPECT_EQ(node.action("/ui/mitigations", "target_ip=192.0.2.10"),
            "/ui/mitigations?error=Mitigation+for+192.0.2.10+is+in+force%3B+record+not+saved%3A+database+or+disk+"
            "is+full+%28retrying%29");
  EXPECT_TRUE(node.routes.Has("NR-192.0.2.10"));
  EXPECT_TRUE(node.mitigations().ListActive().empty());
  const std::string rows = node.get("/htmx/mitigations").Body;
  EXPECT_NE(rows.find("data-target=\"192.0.2.10\""), std::string::npos) << rows;
  EXPECT_NE(rows.find("record not saved: database or disk is full"), std::string::npos) << rows;

  // The attack page's actions answer the same.
  node.addAttack("a-full", "192.0.2.11", {"198.51.100.1"});
  EXPECT_EQ(node.action("/ui/attacks/a-full/block-sources"),
            "/ui/attacks/a-full?error=Mitigation+for+192.0.2.11+is+in+force%3B+record+not+saved%3A+database+or+"
            "disk+is+full+%28retrying%29");
  EXPECT_TRUE(node.routes.Has("SRCBLK-192-0-2-11-198-51-100-1"));

  node.disk.full = false;
  EXPECT_EQ(node.engine().RetryUnsavedRecords(), 0u);
  ASSERT_EQ(node.mitigations().ListActive().size(), 2u);
  EXPECT_EQ(node.get("/htmx/mitigations").Body.find("record not saved"), std::string::npos);
}

TEST(BGPPageTest, ManualPathsHaveTheirOwnNamesAndEnginePathsStayWithTheirMitigation) {
  Node node;
  EXPECT_EQ(node.action("/ui/bgp/blackhole", "target_ip=+192.0.2.10+"),
            "/ui/bgp?success=Blackhole+added+for+192.0.2.10");
  EXPECT_EQ(node.action("/ui/bgp/flowspec", "target_ip=192.0.2.20&protocol=udp"),
            "/ui/bgp?success=FlowSpec+added+for+192.0.2.20");
  EXPECT_EQ(node.action("/ui/bgp/flowspec", "target_ip=192.0.2.20&protocol=tcp&action=rate-limit"),
            "/ui/bgp?success=FlowSpec+added+for+192.0.2.20");
  // A rule of the same match is the same rule at the routers: it takes the
  // earlier one's place, and the answer says so.
  EXPECT_EQ(node.action("/ui/bgp/flowspec", "target_ip=192.0.2.20&protocol=udp&action=rate-limit"),
            "/ui/bgp?success=FlowSpec+for+192.0.2.20+replaced+the+earlier+rule+MANUAL-192-0-2-20-UDP+with+the+"
            "same+match");
  EXPECT_EQ(node.bookedPaths(),
            (std::vector<std::string>{"MANUAL-192-0-2-20-TCP", "MANUAL-192-0-2-20-UDP", "MANUAL-BH-192-0-2-10"}));
  for (const auto& p : node.speaker().ListActivePaths()) {
    if (p.RuleName == "MANUAL-192-0-2-20-UDP") {
      EXPECT_EQ(p.Action, "rate-limit");  // the later rule of that match
    }
  }

  // A path the engine announced (here as the engine's adapter would).
  node.speaker().AddBlackhole(kOwnTarget);
  struct Case {
    const char* rule;
    const char* location;
  } cases[] = {
      {"NR-192.0.2.10", "/ui/bgp?error=Path+belongs+to+a+mitigation:+remove+the+mitigation+instead"},
      {"SRCBLK-192-0-2-10-198-51-100-1", "/ui/bgp?error=Path+belongs+to+a+mitigation:+remove+the+mitigation+instead"},
      {"MANUAL-BH-192-0-2-10", "/ui/bgp?success=Path+withdrawn"},
      {"MANUAL-never-booked", "/ui/bgp?success=Path+withdrawn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node.action(std::string("/ui/bgp/withdraw/") + c.rule), c.location) << c.rule;
  }
  // The engine's route stays although the manual blackhole of the same
  // address went.
  EXPECT_EQ(node.bookedPaths(),
            (std::vector<std::string>{"MANUAL-192-0-2-20-TCP", "MANUAL-192-0-2-20-UDP", "NR-192.0.2.10"}));

  auto page = node.get("/ui/bgp");
  EXPECT_EQ(page.StatusCode, 200);
  EXPECT_NE(page.Body.find("hx-post=\"/ui/bgp/withdraw/MANUAL-192-0-2-20-TCP\""), std::string::npos) << page.Body;
  EXPECT_EQ(page.Body.find("/ui/bgp/withdraw/NR-"), std::string::npos);
  EXPECT_NE(page.Body.find("<dd>Disabled</dd>"), std::string::npos);  // no listen port
}

TEST(BGPPageTest, WithoutASpeakerThePageSaysSoAndTheActionsAreRefused) {
  Node node({.speaker = false});
  EXPECT_EQ(node.action("/ui/bgp/blackhole", "target_ip=192.0.2.10"), "/ui/bgp?error=BGP+not+enabled");
  EXPECT_EQ(node.action("/ui/bgp/flowspec", "target_ip=192.0.2.10"), "/ui/bgp?error=BGP+not+enabled");
  EXPECT_EQ(node.action("/ui/bgp/withdraw/MANUAL-x"), "/ui/bgp?error=BGP+not+enabled");
  EXPECT_EQ(node.action("/ui/bgp/blackhole", "target_ip=+"), "/ui/bgp?error=IP+required");
  auto page = node.get("/ui/bgp");
  EXPECT_NE(page.Body.find("id=\"bgp-disabled\""), std::string::npos);
  EXPECT_NE(node.get("/htmx/bgp-paths").Body.find("No active BGP paths."), std::string::npos);
  EXPECT_NE(node.get("/htmx/bgp-peers").Body.find("No peer sessions configured."), std::string::npos);
}

// A session that never closed in this run has no "Last closed:" label, and
// shows its uptime while it is established; once it is down it shows why it
// closed and no uptime.
TEST(BGPPageTest, PeerRowsShowAnUptimeOnlyWhileEstablishedAndALastCloseOnlyAfterOne) {
  torvane::testing::Gobgpd::Options ro;
  ro.holdTime = 3;
  torvane::testing::Gobgpd router(ro);
  Options o;
  o.router = &router;
  Node node(o);
  const std::regex uptime(R"(<td>[0-9]+s</td>)");
  const std::string noUptime = "<td>\u2014</td>";
  ASSERT_TRUE(torvane::testing::Gobgpd::WaitFor([&] { return node.speaker().IsEstablished(); })) << router.Log();
  const std::string up = node.get("/htmx/bgp-peers").Body;
  EXPECT_NE(up.find(">ESTABLISHED<"), std::string::npos) << up;
  EXPECT_TRUE(std::regex_search(up, uptime)) << up;
  EXPECT_EQ(up.find(noUptime), std::string::npos) << up;
  EXPECT_EQ(up.find("Last closed:"), std::string::npos) << up;

  // The router stops answering: the session's hold timer ends it.
  router.Pause();
  const bool down = torvane::testing::Gobgpd::WaitFor([&] { return !node.speaker().IsEstablished(); });
  const std::string closed = node.get("/htmx/bgp-peers").Body;
  router.Resume();
  ASSERT_TRUE(down);
  EXPECT_EQ(closed.find(">ESTABLISHED<"), std::string::npos) << closed;
  EXPECT_FALSE(std::regex_search(closed, uptime)) << closed;
  EXPECT_NE(closed.find(noUptime), std::string::npos) << closed;
  EXPECT_TRUE(std::regex_search(closed, std::regex(R"(Last closed: [^<\s][^<]*</td>)"))) << closed;
}

TEST(AttackPagesTest, ListDetailAndRowsShowTheStoredAttacks) {
  Node node;
  node.addAttack("a1", kOwnTarget, {"198.51.100.1", "198.51.100.2"});
  auto list = node.get("/ui/attacks?status=active&direction=inbound");
  EXPECT_EQ(list.StatusCode, 200);
  EXPECT_NE(list.Body.find("href=\"/ui/attacks/a1\""), std::string::npos) << list.Body;
  EXPECT_NE(list.Body.find("hx-get=\"/htmx/attacks?status=active&amp;direction=inbound&amp;target_ip=\""),
            std::string::npos);
  EXPECT_NE(list.Body.find("<option value=\"active\" selected>"), std::string::npos);

  auto rows = node.get("/htmx/attacks?status=ended");
  EXPECT_NE(rows.Body.find("No attacks found"), std::string::npos) << rows.Body;

  auto detail = node.get("/ui/attacks/a1");
  EXPECT_NE(detail.Body.find("action=\"/ui/attacks/a1/block-sources\""), std::string::npos);
  EXPECT_NE(detail.Body.find("198.51.100.2"), std::string::npos);
  EXPECT_NE(detail.Body.find("3.0 Gbps"), std::string::npos);

  auto missing = node.get("/ui/attacks/nope");
  EXPECT_EQ(missing.StatusCode, 302);
  EXPECT_EQ(missing.Get("Location"), "/ui/attacks");
}

// A fast-path flood of `packets` SYN packets of 60 octets at 192.0.2.10.
std::vector<ipfix::Flow> synBatch(uint64_t packets) {
  using detection::test::Inbound;
  using detection::test::IP;
  return {Inbound(IP(198, 18, 0, 1), IP(192, 0, 2, 10), packets / 2, packets / 2 * 60, 6, 1024, 80, 0x02),
          Inbound(IP(198, 18, 0, 2), IP(192, 0, 2, 10), packets - packets / 2, (packets - packets / 2) * 60, 6, 1024,
                  80, 0x02)};
}

TEST(AttackPagesTest, AnActiveAttackShowsWhatDetectionSeesNow) {
  base::ManualClock clock(base::SystemClock::Instance().Now());
  config::DetectionConfig dc;
  dc.FastDetectEnabled = true;
  detection::Engine detector(dc, logging::Logger::Nop(), clock);
  Options o;
  o.detector = &detector;
  Node node(o);
  // The store gets the attack as detected, as the orchestrator saves it;
  // its updates are not written.
  detector.SetAttackDetectedHandler([&](models::Attack& a) { node.storedAttacks().Save(a); });
  clock.Advance(5min);
  detector.HandleFlows(synBatch(150000));
  auto live = detector.ActiveAttacks();
  ASSERT_EQ(live.size(), 1u);
  const std::string id = live[0].ID;
  clock.Advance(2s);
  detector.HandleFlows(synBatch(420000));
  ASSERT_EQ(detector.ActiveAttacks()[0].CurrentPPS, 420000u);
  ASSERT_EQ(node.storedAttacks().Get(id)->PeakPPS, 150000u);

  const std::string detail = node.get("/ui/attacks/" + id).Body;
  EXPECT_NE(detail.find("id=\"attack-current-pps\" class=\"text-lg\">420.0K<"), std::string::npos) << detail;
  EXPECT_NE(detail.find("id=\"attack-peak-pps\" class=\"text-lg\">420.0K<"), std::string::npos);
  // 420,000 packets of 60 octets a second.
  EXPECT_NE(detail.find("id=\"attack-current-bps\" class=\"text-lg\">201.6 Mbps<"), std::string::npos);
  // A vector's figures are packets per window, and labelled so.
  EXPECT_NE(detail.find("Peak Packets / Window"), std::string::npos);
  EXPECT_EQ(detail.find("Peak PPS</th>"), std::string::npos);

  const std::string rows = node.get("/htmx/attacks?status=active").Body;
  EXPECT_NE(rows.find("<td>420.0K</td>"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("150.0K"), std::string::npos) << rows;
  EXPECT_NE(node.get("/ui/attacks").Body.find("<td>420.0K</td>"), std::string::npos);

  // An ended attack keeps what was stored.
  auto stored = *node.storedAttacks().Get(id);
  stored.Status = models::AttackStatusEnded;
  node.storedAttacks().Update(stored);
  EXPECT_NE(node.get("/ui/attacks/" + id).Body.find("id=\"attack-peak-pps\" class=\"text-lg\">150.0K<"),
            std::string::npos);
}

}  // namespace
}  // namespace torvane::web
