// The member list's sockets: one UDP socket for packets, one TCP acceptor,
// and the threads that carry TCP exchanges (stream messages).
//
// Who calls what: Bind and Start once, before the I/O thread runs; the
// receive and accept handlers then run on the I/O thread, and Close must
// be called there too. SendPacket, Spawn, ReadMessage and WriteMessage may
// be called from any thread; each exchange's connection belongs to the
// thread that runs it.
//
// How it fails: Bind throws base::Error when either socket cannot be bound.
// A packet that cannot be sealed or sent is logged and dropped. Received
// packets that do not open (no key, bad checksum) are counted and dropped
// before any part sees them. ReadMessage and WriteMessage throw base::Error
// with the text peers use for the same fault.
//
// Bounds: at most maxInboundStreams inbound exchanges at once, of which
// maxInboundStreamsPerAddr from one remote address (more are refused and
// counted); a stream message is at most maxStreamBytes as sent and once
// decompressed; what inbound exchanges buffer comes out of one ReadBudget
// (maxInboundBytesPerAddr per address, maxInboundBytes in all). Shutdown
// ends every open exchange's socket and WaitStreams waits for their threads.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gossip/keyring.h"
#include "gossip/memberlist.h"
#include "gossip/reporter.h"
#include "gossip/stream.h"

namespace gossip {

class Transport {
 public:
  static constexpr size_t kMaxPacket = 65536;

  // An opened packet (decrypted, checksum removed) and its sender.
  using PacketHandler = std::function<void(std::string_view msg, const std::string& fromRaw, uint16_t fromPort)>;
  // An accepted inbound connection, on a thread of its own.
  using StreamHandler = std::function<void(int fd, const std::string& remote)>;

  // Throws base::Error when a key has a bad size.
  Transport(asio::io_context& io, const Config& cfg, Reporter& reporter);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // TCP first (a free port when the configured one is 0), then UDP on the
  // same port. Returns the bound port.
  uint16_t Bind(const asio::ip::address& addr);
  void Start(PacketHandler onPacket, StreamHandler onStream);
  uint16_t Port() const { return port_; }
  bool Encrypted() const { return !keys_.Empty(); }

  void SendPacket(const std::string& rawAddr, uint16_t port, std::string_view msg);
  // The bytes one packet may carry before sealing.
  size_t PacketBudget() const;

  // Runs `fn` on a thread of its own that WaitStreams waits for. An inbound
  // exchange (`remote` is the peer's address) is refused past the total or
  // per-address limit, so one address cannot hold every slot. False when
  // refused or shutting down.
  bool Spawn(std::function<void()> fn, const std::string* remote = nullptr);

  // Registers an exchange's socket for the time it lives, so that Shutdown
  // can end a read or write that waits on it.
  class Tracked {
   public:
    Tracked(Transport& t, int fd) : t_(t), fd_(fd) { t_.track(fd_, true); }
    ~Tracked() { t_.track(fd_, false); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    Transport& t_;
    int fd_;
  };

  void WriteMessage(StreamConn& c, const std::string& msg);
  // One stream message (type byte first) with encryption and compression
  // undone. With a hold, every copy it makes is taken from the hold first.
  std::string ReadMessage(StreamConn& c, ReadBudget::Hold* hold = nullptr);
  ReadBudget& InboundBytes() { return inboundBytes_; }

  // Refuses new exchanges and ends the open ones; true the first time.
  bool Shutdown();
  bool Stopped() const;
  // Closes both sockets; on the I/O thread.
  void Close();
  void WaitStreams();

 private:
  void track(int fd, bool add);
  void startReceive();
  void startAccept();
  void handlePacket(std::string_view packet, const asio::ip::udp::endpoint& from);
  std::string readSealed(StreamConn& c, ReadBudget::Hold* hold);
  std::string readPlain(StreamConn& c, ReadBudget::Hold* hold);
  std::string decompress(std::string msg, ReadBudget::Hold* hold);

  const Config& cfg_;
  Reporter& reporter_;
  Keyring keys_;
  uint16_t port_ = 0;

  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor acceptor_;
  std::array<char, kMaxPacket> rxBuf_{};
  asio::ip::udp::endpoint rxFrom_;
  PacketHandler onPacket_;
  StreamHandler onStream_;
  std::chrono::steady_clock::time_point lastRefusalLog_{};  // I/O thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  int activeStreams_ = 0;
  int inboundStreams_ = 0;
  std::unordered_map<std::string, int> inboundByAddr_;
  std::set<int> fds_;
  ReadBudget inboundBytes_;
};

}  // namespace gossip
