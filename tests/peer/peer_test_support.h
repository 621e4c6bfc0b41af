// What the peer tests share: a wait on a condition, a loopback address,
// options that link managers within a fraction of a second, an inbox of
// what a manager's handler received, and a raw connection to a node's peer
// port that speaks the keyed framing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/tcp_from.h"
#include "base/clock.h"
#include "base/time.h"
#include "peer/conn.h"
#include "peer/manager.h"
#include "peer/message.h"

namespace torvane::peer::test {

inline bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline std::string local(int64_t port) { return "127.0.0.1:" + std::to_string(port); }

// Links on loopback that come up, report and retry within a fraction of a
// second; keyed when `key` is set.
inline ManagerOptions quickOptions(const std::string& key = "") {
  using namespace std::chrono_literals;
  ManagerOptions o;
  o.listenHost = "127.0.0.1";
  o.discoveryInterval = 100ms;
  o.statusInterval = 50ms;
  o.conn.minBackoff = 20ms;
  o.conn.maxBackoff = 200ms;
  o.conn.heartbeatInterval = 50ms;
  // Acknowledgements may lag many heartbeats on a loaded test host.
  o.conn.ackTimeout = 3s;
  o.sharedKey = key;
  return o;
}

// What a manager's handler received.
struct Inbox {
  std::mutex mu;
  std::vector<Message> got;
  PeerMessageHandler handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
    };
  }
  size_t count(const std::string& type) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const Message& m) { return m.Type == type; }));
  }
  std::optional<Message> last(const std::string& type) {
    std::lock_guard lock(mu);
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (it->Type == type) return *it;
    return std::nullopt;
  }
  // The type of the last order (block or unblock) for a target.
  std::string lastOrder(const std::string& target) {
    std::lock_guard lock(mu);
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      if (it->TargetIP == target && (it->Type == kTypeBlock || it->Type == kTypeUnblock)) return it->Type;
    return "";
  }
};

// A connection to a node's peer port from a loopback source address, as any
// process on a peer's host can open one. It writes a hello, reads the
// node's challenge and tags its frames under the key it was given: the
// cluster's key makes it a key holder, another key a forger.
class RawConn {
 public:
  explicit RawConn(int64_t port, const std::string& source = "127.0.0.1")
      : stream_(std::make_unique<TcpStream>(testing::ConnectFrom(source, static_cast<uint16_t>(port)))) {
    stream_->SetReadDeadline(std::chrono::seconds(30));
    stream_->SetWriteDeadline(std::chrono::seconds(30));
  }
  // Writes a hello under `key` (naming `receiver`, at the clock's time) and
  // reads the node's challenge: whether it verified under `key`; the
  // binding is taken either way.
  bool ReadChallenge(const std::string& key, const std::string& receiver = "",
                     base::Clock& clock = base::SystemClock::Instance()) {
    return Send(EncodeHello(key, Hello::Fresh(base::UnixSeconds(clock.Now()), receiver))) && ReadChallengeOnly(key);
  }
  // Reads the challenge of a node the hello was already sent to.
  bool ReadChallengeOnly(const std::string& key) {
    ChallengeResult r = readChallenge(*stream_, key);
    binding_ = r.binding;
    binding_.key = key;
    return r.ok();
  }
  std::string Frame(const Message& m) { return EncodeFrame(m, binding_, ++seq_); }
  // The node's acknowledgement of the next frame: its number, or nullopt
  // when none came or it does not verify.
  std::optional<uint64_t> ReadAck() {
    std::string ack(kAckSize, '\0');
    try {
      stream_->ReadExact(ack.data(), ack.size());
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return DecodeAck(binding_, ack);
  }
  // False once the node has closed the connection.
  bool Send(const std::string& bytes) {
    try {
      stream_->WriteAll(bytes.data(), bytes.size());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Reads until the node closes the connection: true, or false when it
  // stays open for 30 s.
  bool ClosedByPeer() {
    char b;
    while (true) {
      try {
        stream_->ReadExact(&b, 1);
      } catch (const std::exception& e) {
        return std::string(e.what()) != "i/o timeout";
      }
    }
  }

 private:
  std::unique_ptr<TcpStream> stream_;
  FrameBinding binding_;
  uint64_t seq_ = 0;
};

// An edge: a started peer manager on loopback that reports its name, and
// what it was handed.
struct Edge {
  Inbox inbox;
  std::unique_ptr<Manager> mgr;
  Edge(const std::string& name, int64_t port, std::vector<std::string> peers, ManagerOptions o,
       logging::Logger logger = logging::Logger::Nop(), base::Clock& clock = base::SystemClock::Instance()) {
    mgr = std::make_unique<Manager>(name, port, std::move(peers), nullptr, logger, clock, o);
    mgr->SetCommandHandler(inbox.handler());
    mgr->SetStatusProvider([name] {
      EdgeStatusData s;
      s.Name = name;
      return std::optional<EdgeStatusData>(s);
    });
    mgr->Start();
  }
  ~Edge() { mgr->Stop(); }
  Edge(const Edge&) = delete;
  Edge& operator=(const Edge&) = delete;
  int64_t port() const { return mgr->ListenPort(); }
  std::string addr() const { return local(port()); }
};

}  // namespace torvane::peer::test
