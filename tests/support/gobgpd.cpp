#include "gobgpd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

constexpr const char* kGobgpd = "/usr/bin/gobgpd";
constexpr const char* kGobgp = "/usr/bin/gobgp";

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

}  // namespace

Gobgpd::Gobgpd() : Gobgpd(Options{}) {}

Gobgpd::Gobgpd(Options options) : options_(std::move(options)) {
  if (access(kGobgpd, X_OK) != 0 || access(kGobgp, X_OK) != 0)
    throw std::runtime_error("gobgpd and gobgp are needed for this test (scripts/setup.sh installs them)");
  bgpPort_ = options_.port > 0 ? options_.port : FreeTcpPort();
  apiPort_ = FreeTcpPort();
  std::ofstream cfg(dir_.file("gobgpd.toml"));
  cfg << "[global.config]\n"
      << "  as = " << options_.as << "\n"
      << "  router-id = \"" << options_.routerId << "\"\n"
      << "  port = " << bgpPort_ << "\n"
      << "  local-address-list = [\"" << options_.address << "\"]\n\n"
      << "[[neighbors]]\n"
      << "  [neighbors.config]\n"
      << "    neighbor-address = \"" << options_.neighbor << "\"\n"
      << "    peer-as = " << options_.as << "\n"
      << "  [neighbors.transport.config]\n"
      << "    passive-mode = " << (options_.passive ? "true" : "false") << "\n"
      << "    local-address = \"" << options_.address << "\"\n";
  if (options_.remotePort > 0) cfg << "    remote-port = " << options_.remotePort << "\n";
  cfg << "  [neighbors.timers.config]\n"
      << "    connect-retry = 1\n"
      << "    hold-time = " << options_.holdTime << "\n"
      << "    keepalive-interval = " << std::max(1, options_.holdTime / 3) << "\n"
      << "  [[neighbors.afi-safis]]\n"
      << "    [neighbors.afi-safis.config]\n"
      << "      afi-safi-name = \"ipv4-unicast\"\n"
      << "  [[neighbors.afi-safis]]\n"
      << "    [neighbors.afi-safis.config]\n"
      << "      afi-safi-name = \"ipv4-flowspec\"\n";
  cfg.close();
  start();
}

Gobgpd::~Gobgpd() { kill(); }

void Gobgpd::start() {
  std::string cfg = dir_.file("gobgpd.toml");
  std::string log = dir_.file("gobgpd.log");
  std::string api = "127.0.0.1:" + std::to_string(apiPort_);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that dies without running destructors takes gobgpd along (the
    // signal follows the forking thread: build the fixture on a long-lived one).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(kGobgpd, kGobgpd, "-f", cfg.c_str(), "-t", "toml", "-p", "--pprof-disable", ("--api-hosts=" + api).c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = WaitFor(
      [&] {
        int st = -1;
        run(std::string(kGobgp) + " -u 127.0.0.1 -p " + std::to_string(apiPort_) + " global 2>/dev/null", &st);
        return st == 0;
      },
      std::chrono::seconds(30));
  if (!up) throw std::runtime_error("gobgpd did not come up: " + Log());
}

void Gobgpd::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

void Gobgpd::Pause() { ::kill(pid_, SIGSTOP); }
void Gobgpd::Resume() { ::kill(pid_, SIGCONT); }

void Gobgpd::Restart() {
  kill();
  start();
}

std::string Gobgpd::cli(const std::string& args) const {
  return run(std::string(kGobgp) + " -u 127.0.0.1 -p " + std::to_string(apiPort_) + " -j " + args + " 2>/dev/null");
}

nlohmann::json Gobgpd::Rib(const std::string& family) const {
  auto j = nlohmann::json::parse(cli("global rib -a " + family), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

size_t Gobgpd::RibSize(const std::string& family) const { return Rib(family).size(); }

size_t Gobgpd::RibCount(const std::string& family) const {
  std::string out = run(std::string(kGobgp) + " -u 127.0.0.1 -p " + std::to_string(apiPort_) + " global rib -a " +
                        family + " summary 2>/dev/null");
  auto pos = out.find("Destination: ");
  if (pos == std::string::npos) return 0;
  return std::stoul(out.substr(pos + 13));
}

nlohmann::json Gobgpd::Neighbor() const {
  auto j = nlohmann::json::parse(cli("neighbor " + options_.neighbor), nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

std::string Gobgpd::NeighborState() const {
  auto j = Neighbor();
  auto st = j.value("/state/session_state"_json_pointer, nlohmann::json());
  if (st.is_string()) return st.get<std::string>();
  if (st.is_number()) {
    static const char* kNames[] = {"unknown", "idle", "connect", "active", "opensent", "openconfirm", "established"};
    int n = st.get<int>();
    return n >= 0 && n <= 6 ? kNames[n] : std::to_string(n);
  }
  return "";
}

void Gobgpd::NeighborCommand(const std::string& command, const std::string& reason) const {
  std::string quoted;  // one shell word
  for (char c : reason) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string cmd = std::string(kGobgp) + " -u 127.0.0.1 -p " + std::to_string(apiPort_) + " neighbor " +
                    options_.neighbor + " " + command;
  if (!reason.empty()) cmd += " --reason '" + quoted + "'";
  int st = -1;
  std::string out = run(cmd + " 2>&1", &st);
  if (st != 0) throw std::runtime_error("gobgp neighbor " + command + " failed: " + out);
}

bool Gobgpd::WaitFor(const std::function<bool()>& cond, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

std::string Gobgpd::Log() const {
  std::string s = readAll(dir_.file("gobgpd.log"));
  return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
}

size_t Gobgpd::LogCount(const std::string& text) const {
  const std::string s = readAll(dir_.file("gobgpd.log"));
  size_t count = 0;
  for (size_t at = 0; (at = s.find(text, at)) != std::string::npos; at += text.size()) ++count;
  return count;
}

}  // namespace torvane::testing
