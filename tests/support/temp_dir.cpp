#include "temp_dir.h"

#include <netinet/in.h>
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

// A port for a server that a test configures before it starts (a node's
// listen addresses), when the server cannot bind port 0 and report back.
// It is drawn below the kernel's ephemeral range (32768 and up), so no
// socket of a parallel test that binds port 0 or connects can be handed it
// between this probe and the server's bind; parallel tests draw at random.
int freePort(int type) {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(rng);
    if (bindsOnLoopback(type, port)) return port;
  }
  throw std::runtime_error("no free port in 20000-32000");
}

}  // namespace

int FreeTcpPort() { return freePort(SOCK_STREAM); }
int FreeUdpPort() { return freePort(SOCK_DGRAM); }

}  // namespace torvane::testing
