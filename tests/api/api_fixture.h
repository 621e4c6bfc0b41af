// An API server on 127.0.0.1 with a free port over a real SQLite file,
// serving on its own thread for the life of the fixture.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "config/config.h"
#include "config/loader.h"
#include "http/client.h"
#include "storage/api_keys_db.h"
#include "storage/attacks_db.h"
#include "storage/database.h"
#include "storage/mitigations_db.h"
#include "storage/protected_db.h"
#include "models/user.h"
#include "storage/users_db.h"
#include "api_keys.h"
#include "temp_dir.h"
#include "web/apikey.h"
#include "web/session.h"

namespace torvane::api::testing {

using namespace std::chrono_literals;

// A file's whole text, as the tests compare configuration files.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Loading without the process's environment, so that no EDGE_ variable of
// the machine running the tests applies.
inline config::LoadOptions NoEnvironment() {
  config::LoadOptions o;
  o.getenv = [](const std::string&) { return std::nullopt; };
  return o;
}

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }
  int count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> with(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

class APIFixture {
 public:
  torvane::testing::TempDir tmp;
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  std::unique_ptr<storage::Database> db;
  base::ManualClock clock{base::FromCivilUTC(2026, 3, 1, 12, 0, 0)};
  std::unique_ptr<storage::APIKeyStore> keys;
  std::unique_ptr<storage::UserDBStore> users;
  std::unique_ptr<storage::MitigationDBStore> mitigations;
  std::unique_ptr<storage::AttackDBStore> attacks;
  std::unique_ptr<storage::ProtectedDBStore> protectedStore;
  LogLines log;
  std::string sessionKey = std::string(32, 'k');
  // What the server serves; it keeps a reference, so this outlives it.
  node::Components deps;
  std::unique_ptr<Server> server;
  std::thread serving;
  http::Client client;

  APIFixture() {
    // A named edge: the console's setup gate stays open, so an unknown path
    // is the router's 404. Tests of the wizard's gate set a placeholder name.
    cfg->Edge.Name = "edge-test";
    openStores();
  }

  // The database file and its stores, wired as the node wires them.
  void openStores() {
    db = std::make_unique<storage::Database>(tmp.file("api.db"));
    keys = std::make_unique<storage::APIKeyStore>(*db, clock);
    users = std::make_unique<storage::UserDBStore>(*db, "", clock);
    users->SetKeyStore(keys.get());
    mitigations = std::make_unique<storage::MitigationDBStore>(*db);
    attacks = std::make_unique<storage::AttackDBStore>(*db);
    protectedStore = std::make_unique<storage::ProtectedDBStore>(*db);
  }

  config::ConfigSource configAccess() {
    config::ConfigSource a;
    a.Current = [this]() -> std::shared_ptr<const config::Config> {
      std::lock_guard lock(cfgMu);
      return cfg;
    };
    a.Update = [this](const std::function<void(config::Config&)>& edit) {
      std::lock_guard lock(cfgMu);
      auto next = std::make_shared<config::Config>(*cfg);
      edit(*next);
      cfg = std::move(next);
    };
    return a;
  }
  std::mutex cfgMu;

  logging::Logger logger() {
    logging::Options o;
    o.level = logging::Level::Debug;
    return logging::Logger(o, [this](std::string_view l) { log.add(l); });
  }

  // The collaborators and settings every test server gets.
  node::Components baseDeps() {
    node::Components d;
    d.storage.mitigationStore = mitigations.get();
    d.storage.userStore = users.get();
    d.storage.apiKeyStore = keys.get();
    d.storage.attackStore = attacks.get();
    d.storage.protectedStore = protectedStore.get();
    return d;
  }
  Settings baseSettings() {
    http::ServerOptions t;
    t.Host = "127.0.0.1";
    t.Port = 0;
    t.Threads = 16;
    Settings s;
    s.version = "1.2.3";
    s.mode = "standalone";
    s.sessionKey = sessionKey;
    s.transport = std::make_shared<const http::ServerOptions>(t);
    s.clock = &clock;
    return s;
  }

  // A test's changes to the base collaborators and settings.
  using Edit = std::function<void(node::Components&, Settings&)>;

  void Start(const Edit& edit = nullptr) {
    deps = baseDeps();
    auto settings = baseSettings();
    if (edit) edit(deps, settings);
    server = Server::NewServer(configAccess(), logger(), deps, std::move(settings));
    serving = std::thread([this] {
      try {
        server->Start();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Start: " << e.what();
      }
    });
    ASSERT_TRUE(server->WaitListening(30s));
  }

  // Stops the server, closes the database, opens the file again with new
  // stores (nothing remembered survives) and serves anew.
  void Restart(const Edit& edit = nullptr) {
    stop();
    server.reset();
    protectedStore.reset();
    attacks.reset();
    mitigations.reset();
    users.reset();
    keys.reset();
    db.reset();
    openStores();
    Start(edit);
  }

  ~APIFixture() { stop(); }

  void stop() {
    if (server) {
      try {
        server->Stop();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "Stop: " << e.what();
      }
    }
    if (serving.joinable()) serving.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->Port()) + path; }

  http::Response call(const std::string& method, const std::string& path, http::Headers headers = {},
                      std::string body = "") {
    http::Request req;
    req.Method = method;
    req.URL = url(path);
    req.Header = std::move(headers);
    req.Body = std::move(body);
    req.Timeout = 60s;
    return client.Do(req);
  }

  // A stored key of that role, owned by the account "admin" (made an
  // active admin unless it exists), or by owner; returns the key text.
  std::string addKey(const std::string& role, bool revoked = false, std::optional<base::Time> expires = {},
                     const std::string& owner = "admin") {
    if (owner == "admin" && !users->Exists(owner)) {
      models::User u;
      u.ID = owner;
      u.Username = owner;
      u.PasswordHash = "unused";
      u.Role = models::UserRoleAdmin;
      u.Active = true;
      users->Save(u);
    }
    auto issued = torvane::testing::IssueAPIKey(role, clock.Now());
    issued.Record.UserID = owner;
    issued.Record.ExpiresAt = expires;
    issued.Record.Revoked = revoked;
    keys->Save(issued.Record);
    return issued.Key;
  }

  static http::Headers bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

  // The cookie of a session of a stored, enabled account of that role.
  std::string sessionCookie(const std::string& role) {
    models::User u;
    u.ID = "u-" + role;
    u.Username = "user-" + role;
    u.PasswordHash = "unused";
    u.Role = role;
    u.Active = true;
    if (!users->Exists(u.ID)) users->Save(u);
    web::Sessions s(sessionKey, clock);
    return std::string(web::kSessionCookieName) + "=" + s.CreateSessionToken(u.ID, u.Username, role);
  }
};

}  // namespace torvane::api::testing
