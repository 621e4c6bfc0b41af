// Executable update and restart actions of the configuration page.
//
// Both are admin-only. "Update Binary" installs the newest release for this
// build's architecture from the release download server (update::
// InstallRelease: https only, signed with the release key of
// update.public_key, newer by the version rules, put in place with its
// signature). The running process keeps its old image until it is
// restarted. "Restart Service" answers, then stops the node in order and
// runs its executable anew.
#include <filesystem>
#include <mutex>

#include "models/user.h"
#include "update/manager.h"
#include "update/release.h"
#include "update/restart.h"
#include "web/update_actions.h"

namespace torvane::web {
namespace {

bool adminOnly(http::Context& c, const SessionUser* u) {
  if (u && u->Role == models::UserRoleAdmin) return true;
  c.AbortWithError(403, "Permission denied");
  return false;
}

}  // namespace

void UpdateActions::UpdateBinary(http::Context& c) const {
  if (!adminOnly(c, PageCore::sessionUser(c))) return;
  const std::string base = update::ReleaseBase();
  if (base.empty()) {
    c.AbortWithError(500, "this build has no release download server; update the binary by another way");
    return;
  }
  const auto cfg = core_.configSource().Current();
  if (cfg->Update.PublicKey.empty()) {
    c.AbortWithError(500, "update.public_key is not set; only signed executables are installed");
    return;
  }
  std::unique_lock busy(update::NodeUpdateLock(), std::try_to_lock);
  if (!busy.owns_lock()) {
    c.AbortWithError(500, "another update of the executable is in progress");
    return;
  }
  update::ReleaseInstall r;
  r.url = base + "/edge/varnholt-torvane-linux-" + update::BuildArch();
  core_.logger().Info("Binary update requested",
                      {logging::String("arch", update::BuildArch()), logging::String("url", r.url)});

  const std::string exe = update::ExecutablePath();
  if (exe.empty()) {
    core_.logger().Error("Failed to get executable path", {logging::Err("the executable's path is unknown")});
    c.AbortWithError(500, "failed to get executable path");
    return;
  }
  std::error_code ec;
  r.target = std::filesystem::canonical(exe, ec).string();
  if (ec) {
    core_.logger().Error("Failed to get executable path", {logging::Err(ec.message())});
    c.AbortWithError(500, "failed to get executable path");
    return;
  }
  r.caFile = update::ReleaseCAFile();
  r.publicKey = cfg->Update.PublicKey;
  r.ownVersion = core_.Options().version;
  r.allowDowngrade = cfg->Update.AllowDowngrade;
  try {
    update::InstallRelease(r, core_.logger());
  } catch (const update::ReleaseError& e) {
    c.AbortWithError(500, e.what());
    return;
  }
  core_.logger().Info("Binary updated successfully", {logging::String("path", r.target)});
  c.JSON(200, {{"status", "updated"}, {"path", r.target}});
}

void UpdateActions::RestartService(http::Context& c) const {
  if (!adminOnly(c, PageCore::sessionUser(c))) return;
  core_.logger().Info("Restart requested via web UI");
  if (update::ExecutablePath().empty()) {
    core_.logger().Error("Failed to get executable path", {logging::Err("the executable's path is unknown")});
    c.AbortWithError(500, "failed to get executable path");
    return;
  }
  c.JSON(200, {{"status", "restarting"}});
  update::RequestRestart();
}

void UpdateActions::RegisterRoutes(PageRoutes& routes) const {
  routes.Add(*this, {
                        {RouteKind::Form, "/config/restart", &UpdateActions::RestartService},
                        {RouteKind::Form, "/config/update", &UpdateActions::UpdateBinary},
                    });
}

}  // namespace torvane::web
