#include "gossip/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/error.h"
#include "gossip/wire.h"

namespace gossip {
namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kEncryptHeader = 5;  // type byte and 32-bit length

// The sender as raw address bytes (4 for IPv4, mapped ones included).
std::string rawAddress(const asio::ip::address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), 4);
  }
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), 4);
  }
  auto b = v6.to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), 16);
}

}  // namespace

Transport::Transport(asio::io_context& io, const Config& cfg, Reporter& reporter)
    : cfg_(cfg),
      reporter_(reporter),
      keys_(cfg.keys),
      udp_(io),
      acceptor_(io),
      inboundBytes_(cfg.maxInboundBytesPerAddr, cfg.maxInboundBytes) {}

Transport::~Transport() {
  Shutdown();
  WaitStreams();
}

uint16_t Transport::Bind(const asio::ip::address& bindAddr) {
  asio::error_code ec;
  for (int attempt = 0;; ++attempt) {
    asio::ip::tcp::endpoint tep(bindAddr, static_cast<uint16_t>(cfg_.bindPort));
    acceptor_.open(tep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(tep, ec);
    if (ec) {
      acceptor_.close();
      throw base::Error("failed to start TCP listener on " + cfg_.bindAddr + ":" + std::to_string(cfg_.bindPort) +
                        ": " + ec.message());
    }
    acceptor_.listen(asio::socket_base::max_listen_connections);
    uint16_t port = acceptor_.local_endpoint().port();
    asio::ip::udp::endpoint uep(bindAddr, port);
    udp_.open(uep.protocol());
    udp_.bind(uep, ec);
    if (!ec) {
      port_ = port;
      break;
    }
    udp_.close();
    acceptor_.close();
    if (cfg_.bindPort != 0 || attempt >= 10)
      throw base::Error("failed to start UDP listener on " + cfg_.bindAddr + ":" + std::to_string(port) + ": " +
                        ec.message());
  }
  udp_.set_option(asio::socket_base::receive_buffer_size(2 * 1024 * 1024), ec);
  return port_;
}

void Transport::Start(PacketHandler onPacket, StreamHandler onStream) {
  onPacket_ = std::move(onPacket);
  onStream_ = std::move(onStream);
  for (int i = 0; i < cfg_.inboundWorkers; ++i) workers_.emplace_back([this] { workerLoop(); });
  startReceive();
  startAccept();
}

// ---- packets ----

void Transport::SendPacket(const std::string& rawAddr, uint16_t port, std::string_view msg) {
  std::string packet;
  try {
    packet = keys_.Empty() ? std::string(msg) : keys_.Encrypt(msg, {});
  } catch (const std::exception& e) {
    reporter_.Log("ERR", std::string("Failed to encrypt packet: ") + e.what());
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (rawAddr.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, rawAddr.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (rawAddr.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, rawAddr.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return;
  }
  if (::sendto(udp_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
               len) < 0)
    reporter_.Log("ERR", std::string("Failed to send UDP packet: ") + std::strerror(errno));
}

size_t Transport::PacketBudget() const {
  size_t budget = cfg_.udpBufferSize - 2;
  if (!keys_.Empty()) budget -= Keyring::kOverhead;
  return budget;
}

void Transport::startReceive() {
  udp_.async_receive_from(asio::buffer(rxBuf_), rxFrom_, [this](const asio::error_code& ec, size_t n) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      reporter_.Log("ERR", "UDP receive failed: " + ec.message());
    } else {
      handlePacket(std::string_view(rxBuf_.data(), n), rxFrom_);
    }
    if (udp_.is_open()) startReceive();
  });
}

void Transport::handlePacket(std::string_view packet, const asio::ip::udp::endpoint& from) {
  reporter_.Count(&Stats::packetsReceived);
  if (packet.empty()) return reporter_.Count(&Stats::malformed);
  std::string plain;
  if (!keys_.Empty()) {
    auto opened = keys_.Decrypt(packet, {});
    if (!opened) {
      reporter_.Log("ERR", "Decrypt packet failed: No installed keys could decrypt the message from=" +
                               from.address().to_string() + ":" + std::to_string(from.port()));
      return reporter_.Count(&Stats::decryptFailed);
    }
    plain = std::move(*opened);
    packet = plain;
  }
  if (!packet.empty() && static_cast<uint8_t>(packet[0]) == static_cast<uint8_t>(MsgType::HasCrc)) {
    auto inner = UnwrapCrc(packet);
    if (!inner) {
      reporter_.Log("WARN", "Got invalid checksum for UDP packet");
      return reporter_.Count(&Stats::badChecksum);
    }
    packet = *inner;
  }
  onPacket_(packet, rawAddress(from.address()), from.port());
}

// ---- exchanges ----

bool Transport::Spawn(std::function<void()> fn) {
  {
    base::MutexLock lk(&mu_);
    if (shutdown_) return false;
    ++activeStreams_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    {
      base::MutexLock lk(&mu_);
      --activeStreams_;
    }
    wake(cv_);
  }).detach();
  return true;
}

bool Transport::admit(int fd, const std::string& remote) {
  {
    base::MutexLock lk(&mu_);
    if (shutdown_) return false;
    int& fromAddr = inboundByAddr_[remote];
    if (inboundStreams_ >= cfg_.maxInboundStreams || fromAddr >= cfg_.maxInboundStreamsPerAddr) {
      if (fromAddr == 0) inboundByAddr_.erase(remote);
      return false;
    }
    ++fromAddr;
    ++inboundStreams_;
    ++activeStreams_;
    queue_.push_back(Inbound{fd, remote, Steady::now() + cfg_.tcpTimeout});
  }
  {
    std::lock_guard wl(wakeMu_);
    workCv_.notify_one();
  }
  return true;
}

std::deque<Transport::Inbound>::iterator Transport::nextInboundLocked() {
  const int perAddr = std::max(1, cfg_.inboundWorkers / 2);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    auto s = servingByAddr_.find(it->remote);
    if (s == servingByAddr_.end() || s->second < perAddr) return it;
  }
  return queue_.end();
}

void Transport::workerLoop() {
  while (true) {
    {
      std::unique_lock wl(wakeMu_);
      workCv_.wait(wl, [this] {
        base::MutexLock lk(&mu_);
        return shutdown_ || nextInboundLocked() != queue_.end();
      });
    }
    Inbound task{};
    {
      base::MutexLock lk(&mu_);
      if (shutdown_) return;  // Shutdown closes what is still queued
      auto next = nextInboundLocked();
      if (next == queue_.end()) continue;  // another worker took it
      task = std::move(*next);
      queue_.erase(next);
      ++servingByAddr_[task.remote];
    }
    if (Steady::now() < task.deadline) {
      onStream_(task.fd, task.remote, task.deadline);  // takes the socket
    } else {
      ::close(task.fd);  // its peer has given up on it by now
    }
    {
      base::MutexLock lk(&mu_);
      if (auto it = servingByAddr_.find(task.remote); it != servingByAddr_.end() && --it->second <= 0)
        servingByAddr_.erase(it);
      --inboundStreams_;
      if (auto it = inboundByAddr_.find(task.remote); it != inboundByAddr_.end() && --it->second <= 0)
        inboundByAddr_.erase(it);
      --activeStreams_;
    }
    wake(cv_);
    wake(workCv_);  // the address may have a queued connection that may now be served
  }
}

void Transport::wake(std::condition_variable& cv) {
  {
    std::lock_guard wl(wakeMu_);
    cv.notify_all();
  }
}

void Transport::startAccept() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      reporter_.Log("ERR", "Error accepting TCP connection: " + ec.message());
    } else {
      asio::error_code rec;
      auto remote = sock.remote_endpoint(rec).address();
      if (remote.is_v6() && remote.to_v6().is_v4_mapped())
        remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
      std::string remoteText = rec ? std::string("unknown") : remote.to_string();
      int fd = sock.release();
      if (!admit(fd, remoteText)) {
        reporter_.Count(&Stats::streamsRefused);
        ::close(fd);
        auto now = Steady::now();
        if (now - lastRefusalLog_ >= std::chrono::seconds(10)) {
          lastRefusalLog_ = now;
          reporter_.Log("WARN", "Refusing TCP connection from " + remoteText + ": too many open connections");
        }
      }
    }
    if (acceptor_.is_open()) startAccept();
  });
}

void Transport::track(int fd, bool add) {
  base::MutexLock lk(&mu_);
  if (add)
    fds_.insert(fd);
  else
    fds_.erase(fd);
}

void Transport::WriteMessage(StreamConn& c, const std::string& msg) {
  if (keys_.Empty()) return c.WriteAll(msg);
  std::string header(kEncryptHeader, '\0');
  header[0] = static_cast<char>(MsgType::Encrypt);
  uint32_t len = static_cast<uint32_t>(msg.size() + Keyring::kOverhead);
  for (int k = 0; k < 4; ++k) header[1 + k] = static_cast<char>((len >> (8 * (3 - k))) & 0xff);
  c.WriteAll(header + keys_.Encrypt(msg, header));
}

std::string Transport::ReadMessage(StreamConn& c, ReadBudget::Hold* hold) {
  c.LimitReads(cfg_.maxStreamBytes + kEncryptHeader, hold);
  c.Fill(1);
  bool sealed = static_cast<uint8_t>(c.Buffer()[0]) == static_cast<uint8_t>(MsgType::Encrypt);
  std::string msg = sealed ? readSealed(c, hold) : readPlain(c, hold);
  if (msg.empty()) throw base::Error("empty stream message");
  if (static_cast<uint8_t>(msg[0]) == static_cast<uint8_t>(MsgType::Compress)) msg = decompress(std::move(msg), hold);
  return msg;
}

// An encrypted message is one AES-GCM envelope behind its length: the whole
// of it is buffered before any key can be tried.
std::string Transport::readSealed(StreamConn& c, ReadBudget::Hold* hold) {
  c.Fill(kEncryptHeader);
  std::string_view b = c.Buffer();
  uint32_t len = 0;
  for (size_t k = 1; k < kEncryptHeader; ++k) len = (len << 8) | static_cast<uint8_t>(b[k]);
  if (len > cfg_.maxStreamBytes) {
    reporter_.Count(&Stats::streamsTooLarge);
    throw base::Error("Remote node state is larger than limit (" + std::to_string(len) + ")");
  }
  if (keys_.Empty()) throw base::Error("Remote state is encrypted and encryption is not configured");
  c.Fill(kEncryptHeader + len);
  if (hold) hold->Take(len);  // the plaintext is never longer
  std::string header(c.Buffer().substr(0, kEncryptHeader));
  auto plain = keys_.Decrypt(c.Buffer().substr(kEncryptHeader, len), header);
  c.Consume(kEncryptHeader + len);
  if (!plain) {
    reporter_.Count(&Stats::decryptFailed);
    throw base::Error("No installed keys could decrypt the message");
  }
  return std::move(*plain);
}

// A plain message has no length in front: it is read until it decodes.
std::string Transport::readPlain(StreamConn& c, ReadBudget::Hold* hold) {
  if (!keys_.Empty()) {
    reporter_.Count(&Stats::decryptFailed);
    throw base::Error("Encryption is configured but remote state is not encrypted");
  }
  size_t len = 0;
  while (true) {
    auto st = StreamMessageLength(c.Buffer(), len);
    if (st == msgpack::Status::Ok) break;
    if (st == msgpack::Status::Malformed) {
      reporter_.Count(&Stats::malformed);
      throw base::Error("malformed stream message");
    }
    if (c.Buffer().size() >= cfg_.maxStreamBytes) {
      reporter_.Count(&Stats::streamsTooLarge);
      throw base::Error("stream message larger than limit");
    }
    c.FillMore();
  }
  if (len > cfg_.maxStreamBytes) {
    reporter_.Count(&Stats::streamsTooLarge);
    throw base::Error("stream message larger than limit");
  }
  if (hold) hold->Take(len);
  std::string msg(c.Buffer().substr(0, len));
  c.Consume(len);
  return msg;
}

// The output's size is known only once it is made: room for the largest is
// taken first and what it did not need given back.
std::string Transport::decompress(std::string msg, ReadBudget::Hold* hold) {
  if (hold) hold->Take(cfg_.maxStreamBytes);
  auto inner = DecodeCompress(std::string_view(msg).substr(1), cfg_.maxStreamBytes);
  if (hold) hold->Give(cfg_.maxStreamBytes - (inner ? inner->size() : 0));
  if (!inner || inner->empty()) {
    reporter_.Count(&Stats::malformed);
    throw base::Error("failed to decompress stream message");
  }
  return std::move(*inner);
}

// ---- shutdown ----

bool Transport::Shutdown() {
  {
    base::MutexLock lk(&mu_);
    if (shutdown_) return false;
    shutdown_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (const Inbound& q : queue_) {
      ::close(q.fd);
      --inboundStreams_;
      --activeStreams_;
    }
    queue_.clear();
    inboundByAddr_.clear();
  }
  wake(cv_);
  wake(workCv_);
  return true;
}

bool Transport::Stopped() const {
  base::MutexLock lk(&mu_);
  return shutdown_;
}

void Transport::Close() {
  asio::error_code ec;
  udp_.close(ec);
  acceptor_.close(ec);
}

void Transport::WaitStreams() {
  {
    std::unique_lock wl(wakeMu_);
    cv_.wait(wl, [this] {
      base::MutexLock lk(&mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      return activeStreams_ == 0;
    });
  }
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

}  // namespace gossip
