// The first-run setup: the gate that sends every other route to "/setup"
// while the setup is required, the wizard page and its save.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "config/config.h"
#include "config/save_path.h"
#include "http/router.h"
#include "models/user.h"
#include "web/form.h"
#include "web/page_core.h"

namespace torvane::storage {
class UserStorer;
class NetworkPrefixStorer;
class SetupStateStorer;
}  // namespace torvane::storage

namespace torvane::web {

class LoginThrottle;

class SetupPages {
 public:
  // userStore checks the admin password; the others may be null.
  struct Deps {
    storage::UserStorer* userStore = nullptr;
    storage::NetworkPrefixStorer* networkPrefixStore = nullptr;
    // Where the first-run setup's completion is kept for good.
    storage::SetupStateStorer* setupStateStore = nullptr;
  };

  SetupPages(const PageCore& core, Deps deps, LoginThrottle& throttle, std::shared_ptr<config::SavePath> configFile)
      : core_(core), deps_(deps), throttle_(throttle), configFile_(std::move(configFile)) {}

  // The gate, then "/setup" (GET and POST), on the router's root.
  void RegisterRoutes(http::Router& router) const;

  http::HandlerFunc SetupMiddleware() const;
  bool isSetupRequired() const;
  void SetupPage(http::Context& c) const;
  void SetupSave(http::Context& c) const ABSL_LOCKS_EXCLUDED(setupMu_);

 private:
  // Whether the setup was completed once (read from the store once known).
  bool setupLatched() const;
  void markSetupComplete() const;
  // Why a save was refused, and where: the step (1 to 6) that asks for
  // the refused entry, and the field to put the focus on.
  struct Refusal {
    int status = 400;
    std::vector<std::string> errors;
    int step = 6;
    std::string field;
  };
  // The wizard page: the record's values, or after a refusal the posted
  // answers with the reasons shown on the step concerned.
  void renderSetup(http::Context& c) const;
  void renderSetup(http::Context& c, const FormValues& posted, const Refusal& refusal) const;
  // The admin account when the form carries its current password; else
  // the page is answered and none returned.
  std::optional<models::User> checkSetupPassword(http::Context& c, const FormValues& form) const;
  void saveSetupPrefixes(const FormValues& form) const;

  const PageCore& core_;
  Deps deps_;
  LoginThrottle& throttle_;
  std::shared_ptr<config::SavePath> configFile_;
  // -1 until the store was read, then 0 or 1; only ever raised.
  mutable std::atomic<int> setupLatched_{-1};
  // Serialises whole setup saves, so a second post sees the first one's
  // result; guards no field of its own.
  mutable base::Mutex setupMu_;
};

}  // namespace torvane::web
