// Resident memory of one gossip member while outsiders flood its TCP
// port: 128 connections (eight from each of sixteen loopback addresses)
// each announce an encrypted stream message of the largest allowed size and
// send junk for it as fast as the member reads. Every such message is
// buffered whole before its key can be tried, so what the member holds
// comes out of its inbound budget (maxInboundBytes); this shows what that
// costs in resident memory, where the allocator's per-thread arenas and
// freed memory it keeps add to the bytes the budget counts.
//
//   gossip_inbound_rss [--rounds 1]
//
// The member runs in a child process so that its memory is measured
// alone; the parent attacks from 127.0.0.2 to 127.0.0.17 and prints the
// child's resident size before, its peak (VmHWM) during each round and
// after, against the budget. Bounded: each connection ends within the
// member's 10 s exchange deadline, and the child is killed at the end.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gossip/memberlist.h"
#include "gossip/wire.h"
#include "tcp_from.h"

namespace {

long statusKB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return -1;
}

[[noreturn]] void runMember(int readyFd) {
  gossip::Config c = gossip::Config::DefaultLocal();
  c.name = "a";
  c.bindAddr = "127.0.0.1";
  c.bindPort = 0;
  c.keys = {std::string(32, 'k')};
  c.tcpTimeout = std::chrono::seconds(10);
  auto member = gossip::Memberlist::Create(c);
  uint16_t port = member->Port();
  if (::write(readyFd, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(readyFd);
  for (;;) ::pause();
}

// The encrypted-message header announcing `len` bytes, then junk until the
// member closes the connection or all of it went out.
// Bytes the outsiders got out.
std::atomic<size_t> gSent{0};
void pushUntilClosed(int fd, uint32_t len, std::chrono::microseconds pause) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head(1, static_cast<char>(gossip::MsgType::Encrypt));
  for (int k = 3; k >= 0; --k) head.push_back(static_cast<char>((len >> (8 * k)) & 0xff));
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
  static const std::string junk(64 * 1024, '\x5a');
  for (size_t sent = 0; sent < len;) {
    ssize_t n = ::send(fd, junk.data(), std::min<size_t>(junk.size(), len - sent), MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
    gSent += static_cast<size_t>(n);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  std::chrono::microseconds pause{0};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--pause-us") && i + 1 < argc) pause = std::chrono::microseconds(std::atoi(argv[++i]));
  }

  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    runMember(pipeFds[1]);
  }
  ::close(pipeFds[1]);
  uint16_t port = 0;
  if (::read(pipeFds[0], &port, sizeof port) != sizeof port) {
    std::fprintf(stderr, "member did not start\n");
    return 1;
  }
  const gossip::Config defaults;
  const long budgetKB = static_cast<long>(defaults.maxInboundBytes / 1024);
  const long before = statusKB(child, "VmRSS:");
  std::printf("member pid %d on 127.0.0.1:%u, RSS %ld KiB before; inbound budget %ld KiB\n", child, port, before,
              budgetKB);

  constexpr int kAddrs = 16;
  const int perAddr = defaults.maxInboundStreamsPerAddr;
  long peak = 0;
  for (int r = 1; r <= rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    // Every connection is open before any sends, so that all of them are
    // being read at once.
    std::atomic<int> connected{0};
    std::vector<std::thread> outsiders;
    for (int i = 0; i < kAddrs * perAddr; ++i) {
      outsiders.emplace_back([&, i] {
        int fd = torvane::testing::ConnectFrom("127.0.0." + std::to_string(2 + i / perAddr), port);
        ++connected;
        while (connected.load() < kAddrs * perAddr) std::this_thread::yield();
        if (fd < 0) return;
        pushUntilClosed(fd, static_cast<uint32_t>(defaults.maxStreamBytes), pause);
        ::close(fd);
      });
    }
    for (auto& t : outsiders) t.join();
    peak = statusKB(child, "VmHWM:");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("round %d: %d connections in %.1f s; peak RSS %ld KiB, growth %ld KiB (%.2f x budget)\n", r,
                kAddrs * perAddr, secs, peak, peak - before, double(peak - before) / double(budgetKB));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("%zu MiB sent in all; RSS %ld KiB after\n", gSent.load() >> 20, statusKB(child, "VmRSS:"));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
