// The API server as the API benchmarks run it: a fresh SQLite file in a
// directory of its own, the API key, user and mitigation stores on it, an
// active account "admin" of role "viewer" with one API key, and the server on 127.0.0.1 with a port of its
// own and the transport's default bounds.
//
//   BenchServer s("api_load", sessionKey);
//   if (!s.Start()) return 1;            // false: no listener within 30 s
//   ... "Authorization: Bearer " + s.Key() against 127.0.0.1:s.Port() ...
//
// The destructor stops the server (a shutdown past its deadline is
// ignored) and removes the directory. Not for concurrent use.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "config/store.h"
#include "http/server.h"
#include "storage/api_keys_db.h"
#include "storage/database.h"
#include "storage/mitigations_db.h"
#include "storage/users_db.h"

namespace torvane::bench {

class BenchServer {
 public:
  // name: the directory's prefix; the process id follows it.
  BenchServer(const std::string& name, std::string sessionKey);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  bool Start();
  int Port() const { return server_->Port(); }
  const std::string& Key() const { return key_; }
  storage::MitigationDBStore& Mitigations() { return *mitigations_; }
  const http::ServerOptions& Transport() const { return transport_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<storage::APIKeyStore> keys_;
  std::unique_ptr<storage::UserDBStore> users_;
  std::unique_ptr<storage::MitigationDBStore> mitigations_;
  std::string key_;
  http::ServerOptions transport_;
  std::unique_ptr<config::Store> store_;  // the server reads and edits through it
  node::Components deps_;                 // the server keeps a reference
  std::unique_ptr<api::Server> server_;
  std::thread serving_;
};

}  // namespace torvane::bench
