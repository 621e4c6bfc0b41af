#include "update/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <linux/close_range.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace torvane::update {
namespace {

std::mutex mu;
std::string exePath;
std::vector<std::string> args;
std::atomic<bool> requested{false};

void markCloseOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::error_code ec;
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace

void RecordProcess(int argc, char** argv) {
  std::lock_guard lock(mu);
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  exePath = ec ? std::string() : p.string();
  args.assign(argv, argv + argc);
}

std::string ExecutablePath() {
  std::lock_guard lock(mu);
  return exePath;
}

bool RestartRequested() { return requested.load(); }

void RequestRestart(std::chrono::seconds limit) {
  if (requested.exchange(true)) return;
  std::thread([limit] {
    // Let the answer that asked for the restart go out first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(limit);
    ExecSelf();  // the orderly stop did not finish in time
  }).detach();
}

void ExecSelf() {
  std::string path;
  std::vector<std::string> argvCopy;
  {
    std::lock_guard lock(mu);
    path = exePath;
    argvCopy = args;
  }
  if (!path.empty()) {
    markCloseOnExec();
    std::vector<char*> argv;
    for (auto& a : argvCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(path.c_str(), argv.data(), environ);
  }
  std::_Exit(1);
}

}  // namespace torvane::update
