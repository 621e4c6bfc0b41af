#include "cmd_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <stdexcept>

extern char** environ;

namespace torvane::testing {

ChildProcess::ChildProcess(const ProcessSpec& spec) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (k.rfind("EDGE_", 0) == 0) continue;
    env[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : spec.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{spec.binary};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // Signals the test process ignores or blocks must reach the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (spec.uid && ::geteuid() == 0) {
      if (::setgid(*spec.uid) != 0 || ::setuid(*spec.uid) != 0) ::_exit(126);
    }
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
    ::execve(spec.binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waitStatus_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Reads what is available; false when both streams are closed.
bool ChildProcess::pump(int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  int r = ::poll(fds, n, timeoutMs);
  if (r <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? out_ : err_).append(buf, static_cast<size_t>(got));
    } else {
      ::close(fds[i].fd);
      (isOut ? outFd_ : errFd_) = -1;
    }
  }
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos && err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!pump(200)) return false;
  }
  return true;
}

bool ChildProcess::WaitForCount(const std::string& text, size_t count, std::chrono::seconds limit) {
  auto occurrences = [&](const std::string& in) {
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (occurrences(out_) + occurrences(err_) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!pump(200)) return false;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !waitStatus_) ::kill(pid_, sig);
}

bool ChildProcess::Running() {
  while (pump(0) && (outFd_ >= 0 || errFd_ >= 0)) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (::poll(fds, n, 0) <= 0) break;
  }
  if (pid_ <= 0) return false;
  if (waitStatus_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    waitStatus_ = status;
    return false;
  }
  return true;
}

ProcessResult ChildProcess::Wait(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pump(200)) {
    if (std::chrono::steady_clock::now() > deadline) {
      if (!waitStatus_) ::kill(pid_, SIGKILL);
      break;
    }
  }
  ProcessResult r;
  int status = 0;
  if (waitStatus_)
    status = *waitStatus_;
  else
    ::waitpid(pid_, &status, 0);
  waitStatus_.reset();
  pid_ = -1;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult RunProcess(const ProcessSpec& spec, std::chrono::seconds limit) {
  ChildProcess child(spec);
  return child.Wait(limit);
}

}  // namespace torvane::testing
