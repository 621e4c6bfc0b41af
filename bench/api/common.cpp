#include "common.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/encoding.h"
#include "config/config.h"
#include "log/logger.h"
#include "web/apikey.h"

namespace torvane::bench {

BenchServer::BenchServer(const std::string& name, std::string sessionKey)
    : dir_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
  std::filesystem::create_directories(dir_);
  db_ = std::make_unique<storage::Database>((dir_ / "bench.db").string());
  keys_ = std::make_unique<storage::APIKeyStore>(*db_);
  users_ = std::make_unique<storage::UserDBStore>(*db_);
  mitigations_ = std::make_unique<storage::MitigationDBStore>(*db_);

  // The account that the key belongs to and that a console session names:
  // a session is admitted only while its account is active.
  models::User admin;
  admin.ID = "admin";
  admin.Username = "admin";
  // Hex: raw random bytes may hold a NUL, which no password may.
  admin.PasswordHash = storage::UserDBStore::HashPassword(base::HexEncode(base::RandomBytes(16)));
  admin.Role = "viewer";
  admin.Active = true;
  admin.CreatedAt = admin.UpdatedAt = base::SystemClock::Instance().Now();
  users_->Save(admin);

  auto gen = web::generateAPIKey();
  models::APIKey k;
  k.ID = web::generateKeyID();
  k.Name = "bench";
  k.KeyHash = web::HashAPIKeyBytes(gen.Raw);
  k.KeyPrefix = web::APIKeyLookupPrefix(gen.Key);
  k.UserID = "admin";
  k.Role = "viewer";
  k.CreatedAt = base::SystemClock::Instance().Now();
  keys_->Save(k);
  key_ = gen.Key;

  store_ = std::make_unique<config::Store>(config::Config{});
  transport_.Host = "127.0.0.1";
  transport_.Port = 0;
  auto& deps = deps_;
  deps.storage.mitigationStore = mitigations_.get();
  deps.storage.userStore = users_.get();
  deps.storage.apiKeyStore = keys_.get();
  node::Settings settings;
  settings.mode = "standalone";
  settings.sessionKey = std::move(sessionKey);
  settings.transport = std::make_shared<const http::ServerOptions>(transport_);
  server_ =
      api::Server::NewServer(config::ConfigSource::Of(*store_), logging::Logger::Nop(), deps_, std::move(settings));
}

bool BenchServer::Start() {
  serving_ = std::thread([this] {
    try {
      server_->Start();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "server failed: %s\n", e.what());
    }
  });
  return server_->WaitListening(std::chrono::seconds(30));
}

BenchServer::~BenchServer() {
  try {
    server_->Stop();
  } catch (const std::exception&) {
    // requests still running at the deadline: the figures are already out
  }
  if (serving_.joinable()) serving_.join();
  server_.reset();
  mitigations_.reset();
  users_.reset();
  keys_.reset();
  db_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace torvane::bench
