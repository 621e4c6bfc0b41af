// The web console: server-rendered pages and HTMX fragments on the API
// server's router.
//
// One WebConsole per process, built by the API server after its REST routes
// and mounted with RegisterRoutes once; the route set is fixed from then
// on. The console builds its page families (each a class with its own route
// table and only the collaborators it uses) over one PageCore that renders
// and gates. Every component of the node's description (node::Components)
// is optional: an absent one
// removes the routes that need it, switches off its "Has..." layout flag
// and leaves its data out of every page. Nothing is changed after
// RegisterRoutes except the traffic view (its own locks), the setup latch
// and the login throttle (its own lock), so requests run concurrently.
#pragma once

#include <memory>

#include "config/save_path.h"
#include "http/router.h"
#include "log/logger.h"
#include "node/components.h"
#include "web/apikey_pages.h"
#include "web/attack_pages.h"
#include "web/auth_pages.h"
#include "web/bandwidth_pages.h"
#include "web/config_editor_pages.h"
#include "web/dashboard_pages.h"
#include "web/edge_pages.h"
#include "web/flow_pages.h"
#include "web/ip_table.h"
#include "web/login_throttle.h"
#include "web/mitigation_pages.h"
#include "web/network_pages.h"
#include "web/node_stats.h"
#include "web/page_core.h"
#include "web/protection_pages.h"
#include "web/service_summary.h"
#include "web/session.h"
#include "web/setup_pages.h"
#include "web/traffic_view.h"
#include "web/update_actions.h"
#include "web/webhook_pages.h"

namespace torvane::web {

class WebConsole {
 public:
  // Each family keeps the components it uses; `deps` itself is read here
  // only.
  WebConsole(logging::Logger logger, ConfigSource config, Settings settings, const node::Components& deps);
  WebConsole(const WebConsole&) = delete;
  WebConsole& operator=(const WebConsole&) = delete;
  ~WebConsole();

  // Registers every console route on the router's root (after the REST
  // routes, so the router's middleware runs first on each of them). Chains
  // run: the router's middleware, the setup gate (for every route
  // registered after it), the session check ("/ui", "/htmx"), the CSRF
  // check and the role gate (POST routes of "/ui"), the family's handler.
  void RegisterRoutes(http::Router& router);

  // Starts the console's one background task, the traffic sampler; the API
  // server starts it with its listener and stops it with its shutdown. Stop
  // joins the task; both may be called more than once.
  void Start() { traffic_.Start(); }
  void Stop() { traffic_.Stop(); }

  const PageCore& Core() const { return core_; }
  const Sessions& SessionChecker() const { return sessions_; }
  std::string CSRFToken(std::string_view sessionToken) const { return core_.CSRFToken(sessionToken); }

  // The families, for tests that route one handler by hand.
  TrafficView& Traffic() { return traffic_; }
  LoginThrottle& Throttle() { return throttle_; }
  const ServiceSummaries& Summaries() const { return summaries_; }
  const DashboardPages& Dashboard() const { return dashboard_; }
  const EdgePages& Edges() const { return edges_; }
  const FlowPages& Flows() const { return flows_; }
  const BandwidthPages& Bandwidth() const { return bandwidth_; }
  const SetupPages& Setup() const { return setup_; }

 private:
  void swagger(http::Context& c) const;

  PageCore core_;
  Sessions sessions_;
  LoginThrottle throttle_;
  std::shared_ptr<config::SavePath> configFile_;
  SharedIPTable ipTable_;
  TrafficView traffic_;
  NodeStatsReader stats_;
  ServiceSummaries summaries_;

  SetupPages setup_;
  AuthPages auth_;
  DashboardPages dashboard_;
  EdgePages edges_;
  AttackPages attacks_;
  MitigationPages mitigations_;
  ProtectionPages protection_;
  NetworkPages networks_;
  WebhookPages webhooks_;
  FlowPages flows_;
  BandwidthPages bandwidth_;
  ConfigEditorPages editor_;
  APIKeyPages apiKeys_;
  UpdateActions updates_;
};

}  // namespace torvane::web
