#include "serf_agent.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace torvane::testing {
namespace {

constexpr const char* kSerf = "/usr/bin/serf";

std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = pclose(f);
  if (status) *status = st;
  return out;
}

// A port that is free for UDP and TCP on 127.0.0.1 at the moment.
int freeGossipPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = FreeTcpPort();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free port for UDP and TCP");
}

}  // namespace

SerfAgent::SerfAgent(Options options) : options_(std::move(options)) {
  if (access(kSerf, X_OK) != 0) throw std::runtime_error("serf is needed for this test (scripts/setup.sh installs it)");
  port_ = freeGossipPort();
  rpcPort_ = FreeTcpPort();
  std::string log = dir_.file("serf.log");
  std::vector<std::string> args = {kSerf,
                                   "agent",
                                   "-node=" + options_.name,
                                   "-bind=127.0.0.1:" + std::to_string(port_),
                                   "-advertise=127.0.0.1:" + std::to_string(port_),
                                   "-rpc-addr=127.0.0.1:" + std::to_string(rpcPort_),
                                   "-profile=" + options_.profile,
                                   "-log-level=debug"};
  if (!options_.encryptKey.empty()) args.push_back("-encrypt=" + options_.encryptKey);
  if (!options_.join.empty()) args.push_back("-join=" + options_.join);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kSerf, argv.data());
    _exit(127);
  }
  bool up = WaitFor([&] {
    int st = -1;
    run(std::string(kSerf) + " members " + rpc() + " >/dev/null 2>&1", &st);
    return st == 0;
  });
  if (!up) throw std::runtime_error("serf agent did not come up: " + Log());
}

SerfAgent::~SerfAgent() { Kill(); }

void SerfAgent::reap() {
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

void SerfAgent::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  reap();
}

void SerfAgent::Pause() { ::kill(pid_, SIGSTOP); }
void SerfAgent::Resume() { ::kill(pid_, SIGCONT); }

void SerfAgent::Leave() {
  if (pid_ <= 0) return;
  run(std::string(kSerf) + " leave " + rpc() + " >/dev/null 2>&1");
  for (int i = 0; i < 200; ++i) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill();
}

int SerfAgent::Event(const std::string& name, const std::string& payload) const {
  int st = -1;
  run(std::string(kSerf) + " event " + rpc() + " '" + name + "' '" + payload + "' >/dev/null 2>&1", &st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

nlohmann::json SerfAgent::Members() const {
  auto j = nlohmann::json::parse(run(std::string(kSerf) + " members " + rpc() + " -format=json 2>/dev/null"), nullptr,
                                 false);
  if (j.is_discarded() || !j.is_object() || !j.contains("members")) return nlohmann::json::array();
  return j["members"];
}

std::string SerfAgent::StatusOf(const std::string& member) const {
  for (const auto& m : Members())
    if (m.value("name", "") == member) return m.value("status", "");
  return "";
}

std::string SerfAgent::Log() const {
  std::ifstream in(dir_.file("serf.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SerfAgent::Keygen() {
  std::string out = run(std::string(kSerf) + " keygen 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool SerfAgent::WaitFor(const std::function<bool()>& cond, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

}  // namespace torvane::testing
