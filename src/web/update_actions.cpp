// Executable update and restart actions of the configuration page.
//
// Both are admin-only. "Update Binary" fetches the newest executable for
// this build's architecture from the release download server fixed at
// build time, and its signature beside it; only an executable signed with
// the release key of update.public_key is put in place, by a rename over
// the running executable's file, never by writing into it. The running
// process keeps its old image until it is restarted. "Restart Service"
// answers, then stops the node in order and runs its executable anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/error.h"
#include "http/client.h"
#include "models/user.h"
#include "update/manager.h"
#include "update/restart.h"
#include "update/signature.h"
#include "web/update_actions.h"

namespace torvane::web {
namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(120);
constexpr size_t kMaxExecutable = size_t{1} << 30;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

bool adminOnly(http::Context& c, const SessionUser* u) {
  if (u && u->Role == models::UserRoleAdmin) return true;
  c.AbortWithError(403, "Permission denied");
  return false;
}

void fsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A private directory beside the executable, removed with what it holds.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& parent) {
    std::string tmpl = parent + "/edge-update-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

void UpdateActions::UpdateBinary(http::Context& c) const {
  if (!adminOnly(c, PageCore::sessionUser(c))) return;
  const std::string base = TORVANE_DOWNLOAD_BASE_URL;
  if (base.empty()) {
    c.AbortWithError(500, "this build has no release download server; update the binary by another way");
    return;
  }
  const std::string publicKey = core_.configSource().Current()->Update.PublicKey;
  if (publicKey.empty()) {
    c.AbortWithError(500, "update.public_key is not set; only signed executables are installed");
    return;
  }
  std::unique_lock busy(update::NodeUpdateLock(), std::try_to_lock);
  if (!busy.owns_lock()) {
    c.AbortWithError(500, "another update of the executable is in progress");
    return;
  }
  const std::string url = base + "/edge/varnholt-torvane-linux-" + kArch;
  core_.logger().Info("Binary update requested", {logging::String("arch", kArch), logging::String("url", url)});

  const std::string exe = update::ExecutablePath();
  if (exe.empty()) {
    core_.logger().Error("Failed to get executable path", {logging::Err("the executable's path is unknown")});
    c.AbortWithError(500, "failed to get executable path");
    return;
  }
  std::error_code ec;
  const std::string target = std::filesystem::canonical(exe, ec).string();
  if (ec) {
    core_.logger().Error("Failed to get executable path", {logging::Err(ec.message())});
    c.AbortWithError(500, "failed to get executable path");
    return;
  }
  ScratchDir scratch(std::filesystem::path(target).parent_path().string());
  if (scratch.path.empty()) {
    core_.logger().Error("Failed to create temp file", {logging::Err(base::ErrnoText(errno))});
    c.AbortWithError(500, "failed to create temp file");
    return;
  }
  const std::string tmp = scratch.path + "/varnholt-torvane";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    core_.logger().Error("Failed to create temp file", {logging::Err(base::ErrnoText(errno))});
    c.AbortWithError(500, "failed to create temp file");
    return;
  }

  http::Client client;
  http::Request req;
  req.URL = url;
  req.Timeout = kDownloadTimeout;
  req.MaxBodyBytes = 0;
  int writeErr = 0;
  size_t written = 0;
  req.BodySink = [&](std::string_view chunk) {
    written += chunk.size();
    if (written > kMaxExecutable) return false;
    for (size_t off = 0; off < chunk.size();) {
      ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        writeErr = errno;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  };
  http::Response res;
  try {
    res = client.Do(req);
  } catch (const std::exception& e) {
    ::close(fd);
    if (writeErr) {
      core_.logger().Error("Failed to write update file", {logging::Err(base::ErrnoText(writeErr))});
      c.AbortWithError(500, "failed to write update");
      return;
    }
    core_.logger().Error("Failed to download update", {logging::Err(e)});
    c.AbortWithError(500, std::string("failed to download: ") + e.what());
    return;
  }
  if (res.StatusCode != 200) {
    ::close(fd);
    c.AbortWithError(500, "download returned HTTP " + std::to_string(res.StatusCode));
    return;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    core_.logger().Error("Failed to write update file", {logging::Err(base::ErrnoText(errno))});
    c.AbortWithError(500, "failed to write update");
    return;
  }

  // The signature beside the download vouches for its digest and size.
  try {
    auto sigRes = client.Get(url + ".sig", std::chrono::seconds(30));
    if (sigRes.StatusCode != 200)
      throw base::Error("signature download returned HTTP " + std::to_string(sigRes.StatusCode));
    auto sig = update::ParseSignatureText(sigRes.Body);
    auto digest = update::DigestFile(tmp);
    update::VerifyRelease(publicKey, sig.version, digest.sha256, digest.size, sig.signature);
  } catch (const std::exception& e) {
    core_.logger().Error("Update checksum or signature verification failed", {logging::Err(e)});
    c.AbortWithError(500, std::string("checksum verification failed: ") + e.what());
    return;
  }
  if (::chmod(tmp.c_str(), 0755) != 0) {
    core_.logger().Error("Failed to chmod update file", {logging::Err(base::ErrnoText(errno))});
    c.AbortWithError(500, "failed to set permissions");
    return;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string cause = base::ErrnoText(errno);
    core_.logger().Error("Failed to replace binary", {logging::Err(cause)});
    c.AbortWithError(500, "failed to replace binary: " + cause);
    return;
  }
  fsyncDir(std::filesystem::path(target).parent_path().string());
  core_.logger().Info("Binary updated successfully", {logging::String("path", target)});
  c.JSON(200, {{"status", "updated"}, {"path", target}});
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
