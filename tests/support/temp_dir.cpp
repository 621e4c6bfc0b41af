#include "temp_dir.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>

namespace torvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torvane-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

bool bindsOnLoopback(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Claims a port number, for TCP and UDP alike (a gossip member listens on
// both), for this process until it exits: an flock on a file named after
// the number, shared by every test process of the machine. The kernel drops
// the lock when the process ends, however it ends, and a number drawn twice
// (by this process or by one beside it) fails the lock. The file is opened
// close-on-exec, so the peers a test starts do not hold it on.
bool claim(int port) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "torvane-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  const auto file = dir / std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot open the port claim " + file.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // fd stays open: the claim lasts as long as the process
}

// A port for a server that a test configures before it starts (a node's
// listen addresses), when the server cannot bind port 0 and report back.
// Between this probe and the server's bind nothing holds the port, so:
// it is drawn below the kernel's ephemeral range (32768 and up), where no
// port-0 bind or outgoing connection can be handed it, and it is claimed
// (above), so no other draw of this or a parallel test process returns it
// while this one lives. The browser tests' scripts, which cannot take these
// claims, draw from 30000 up.
int freePort(int type) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 29999);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(rng);
    if (claim(port) && bindsOnLoopback(type, port)) return port;
  }
  throw std::runtime_error("no free port in 20000-29999");
}

}  // namespace

int FreeTcpPort() { return freePort(SOCK_STREAM); }
int FreeUdpPort() { return freePort(SOCK_DGRAM); }

}  // namespace torvane::testing
