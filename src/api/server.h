// The API server: owner of the node's one router and HTTP listener.
//
// NewServer takes the node's components (node::Components, by reference:
// the value must outlive the server) and its running settings as one
// Settings value; a component that is absent leaves its routes out, so a
// client sees 404 for a feature the node lacks.
// Each handler family registers its own routes (handlers/*_handler.h); the
// server fixes the order of the families. Routes are fixed
// once NewServer returns. Start serves on its caller's thread until Stop;
// Stop is a graceful shutdown within 5 seconds.
//
// Configuration is read through snapshots: every use takes the current
// immutable record from the config::ConfigSource; nothing edits a record in
// place, and every edit goes through its Update.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/time.h"
#include "config/config.h"
#include "config/store.h"
#include "http/router.h"
#include "http/server.h"
#include "log/logger.h"
#include "node/components.h"

namespace torvane::config {
class SavePath;
}
namespace torvane::web {
class Sessions;
class WebConsole;
}  // namespace torvane::web

namespace torvane::api {

namespace middleware {
class KeyUseRecorder;
}

// How the server runs: the node's settings, the transport included.
using node::Settings;

class Server {
 public:
  // Throws base::Error when the source lacks Current or Update.
  static std::unique_ptr<Server> NewServer(config::ConfigSource config, logging::Logger logger,
                                           const node::Components& deps, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener Start would bind (":" + api.port, or the settings'
  // transport), so that a node holds its port before it builds what the
  // server serves; logs "HTTP server starting" once it holds the port.
  // Throws base::Error when the port is in use.
  static http::Listener Listen(const Settings& settings, const config::Config& cfg, const logging::Logger& logger);
  // Listens on ":" + api.port (or serves on `claimed`, from Listen) until
  // Stop; throws base::Error when the listener fails (port in use). Logs
  // "HTTP server starting" when it binds the port itself. Returns normally
  // after Stop.
  void Start(http::Listener claimed = {}) ABSL_LOCKS_EXCLUDED(mu_);
  // Graceful shutdown within 5 seconds; throws base::Error("context
  // deadline exceeded") when requests still ran at the deadline. Before
  // Start created the listener there is nothing to shut down; a Start that
  // comes later returns at once.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);
  // The port bound by Start (0 before), and a wait for it: true once the
  // listener is bound, false when the timeout passed or the server stopped
  // first. The wait holds no lock of the server.
  int Port() const ABSL_LOCKS_EXCLUDED(mu_);
  bool WaitListening(std::chrono::milliseconds timeout) const ABSL_LOCKS_EXCLUDED(mu_);

  const http::Router& Router() const { return router_; }
  const std::string& Version() const { return settings_.version; }
  base::Time StartTime() const { return startTime_; }
  // The console's session checker; nullptr on a node without console.
  const web::Sessions* Sessions() const { return sessions_.get(); }
  // The console; nullptr on a node without console.
  web::WebConsole* Console() const { return console_.get(); }

  const node::Components& Deps() const { return deps_; }

 private:
  struct Handlers;

  Server(config::ConfigSource config, logging::Logger logger, const node::Components& deps, Settings settings);
  void buildHandlers();
  void setupRouter();
  void registerRESTRoutes(http::RouterGroup& v1);
  void mountConsole();
  config::ConfigSource config_;
  std::shared_ptr<config::SavePath> configFile_;
  logging::Logger logger_;
  base::Clock* clock_;
  http::Router router_;
  const node::Components& deps_;
  Settings settings_;
  base::Time startTime_;
  std::unique_ptr<web::Sessions> sessions_;
  std::unique_ptr<web::WebConsole> console_;
  std::unique_ptr<middleware::KeyUseRecorder> keyUses_;
  std::unique_ptr<Handlers> handlers_;
  mutable base::Mutex mu_;
  // Never replaced once set, so a holder of the pointer may use it after
  // unlocking.
  std::unique_ptr<http::Server> httpServer_ ABSL_GUARDED_BY(mu_);
  // Signalled, waited on with mu_, when httpServer_ is created or the
  // server stops.
  mutable std::condition_variable_any created_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

// A new random version-4 UUID (36 characters).
std::string generateID();

}  // namespace torvane::api
