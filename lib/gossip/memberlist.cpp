/*
 * Runs a gossip cluster member: it binds the sockets, drives the periodic work from one I/O
 * thread, and sends each incoming packet to the part that handles it. Create checks the
 * configuration, enters this member in the table, and only then starts the transport, the timers
 * and the thread. A packet passes from onPacket to handleCommand, which unwraps nested messages
 * recursively and gathers application callbacks in one Pending list that runs at the end. Join and
 * Leave block their caller, while Shutdown stops the parts in a fixed order and is also what the
 * destructor calls.
 */
#include "gossip/memberlist.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <asio.hpp>
#include <charconv>
#include <future>
#include <thread>

#include "base/error.h"
#include "base/net.h"
#include "gossip/dissemination.h"
#include "gossip/member_state.h"
#include "gossip/prober.h"
#include "gossip/push_pull.h"
#include "gossip/reporter.h"
#include "gossip/transport.h"

namespace gossip {
namespace {

using Steady = std::chrono::steady_clock;
// Given to the delegate as its limit and checked again on what it returns; the error texts spell
// the number out, so change them together.
constexpr size_t kMetaLimit = 512;
// Depths 0 to 4 are handled. A message at depth 5 is counted as malformed, which bounds the
// recursion between handleCommand and handleNested.
constexpr int kMaxNesting = 4;

std::string firstHostAddress() {
  ifaddrs* list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    found = buf;
    // Leaves the loop without returning, so that the list is freed below.
    break;
  }
  freeifaddrs(list);
  return found.empty() ? "127.0.0.1" : found;
}

}  // namespace

Config Config::DefaultLAN() { return Config{}; }

// Fields not set here keep the defaults that DefaultLAN returns.
Config Config::DefaultLocal() {
  Config c;
  c.probeInterval = std::chrono::milliseconds(1000);
  c.probeTimeout = std::chrono::milliseconds(200);
  c.indirectChecks = 1;
  c.suspicionMult = 3;
  c.retransmitMult = 2;
  c.gossipInterval = std::chrono::milliseconds(100);
  c.gossipToTheDeadTime = std::chrono::milliseconds(15000);
  c.pushPullInterval = std::chrono::milliseconds(15000);
  c.tcpTimeout = std::chrono::milliseconds(1000);
  return c;
}

// The parts and what joins them. Each part keeps its own state behind its
// own lock (see its header): Transport (sockets, stream threads and their
// bounds), MemberState (the table, suspicions, merging), Prober (failure
// detection), Dissemination (gossip) and PushPull (state exchange). Here
// are only the I/O thread with its timers, and the packet path that hands
// each received message to the part it is for. No part calls another while
// it holds its own lock, except MemberState, which queues broadcasts and
// counts under it (both leaf locks).
struct Memberlist::Impl {
  // Declaration order matters: members are built from top to bottom and destroyed in reverse, and
  // later ones are handed references to earlier ones. cfg comes first because the reporter and the
  // parts are built from it.
  Config cfg;
  Reporter reporter;
  asio::io_context io;
  BroadcastQueue queue;
  Transport transport;
  MemberState state;
  Dissemination gossip;
  Prober prober;
  PushPull pushPull;

  // Bound to io, so they are declared after it and destroyed before it.
  asio::steady_timer probeTimer{io}, gossipTimer{io}, pushPullTimer{io};
  // Fires at the earliest suspicion deadline; touched on the I/O thread only.
  asio::steady_timer suspicionTimer{io};
  std::thread ioThread;
  // Atomic because Shutdown sets it on the caller's thread while the ticks read it on the I/O
  // thread.
  std::atomic<bool> stopping{false};

  // The queue's callback names state before state is constructed, so it must not run during
  // construction. The suspicion callback only posts: it is called under MemberState's lock, and
  // arming the timer there would call EarliestSuspicion, which takes the same lock.
  Impl(Memberlist* owner, Config c)
      : cfg(std::move(c)),
        reporter(cfg.logOutput),
        queue(cfg.retransmitMult, [this] { return state.KnownNodes(); }),
        transport(io, cfg, reporter),
        state(cfg, reporter, queue, owner->numMembers_, [this] { asio::post(io, [this] { armSuspicionTimer(); }); }),
        gossip(cfg, queue, transport, state),
        prober(io, cfg, state, transport, gossip, reporter),
        pushPull(cfg, state, transport, reporter) {}

  // ---- timers, on the I/O thread ----
  template <class Fn>
  void schedule(asio::steady_timer& t, Steady::duration d, Fn fn) {
    // Setting a new expiry cancels a wait still pending on the timer; its handler then gets an
    // error code and returns without running fn.
    t.expires_after(d);
    t.async_wait([fn](const asio::error_code& ec) {
      if (ec) return;
      fn();
    });
  }

  // The first tick of each timer falls at a random point of its period, so
  // members started together do not probe and gossip in step.
  Steady::duration stagger(Steady::duration d) {
    std::mt19937_64 rng{std::random_device{}()};
    // The range is 0 to d - 1 clock ticks, so a period of 1000 ticks gives 0 to 999. The max keeps
    // the upper end at 0 for a zero period, where the distribution would otherwise get an invalid
    // range.
    std::uniform_int_distribution<int64_t> dist(0, std::max<int64_t>(1, d.count()) - 1);
    return Steady::duration(dist(rng));
  }

  // Called before the I/O thread starts, so the timers need no locking here and io.run() finds
  // work waiting.
  void startTimers() {
    schedule(probeTimer, stagger(cfg.probeInterval), [this] { probeTick(); });
    schedule(gossipTimer, stagger(cfg.gossipInterval), [this] { gossipTick(); });
    schedule(pushPullTimer, stagger(cfg.pushPullInterval), [this] { pushPullTick(); });
  }

  void probeTick() {
    if (stopping) return;
    // Tick does the probing first and returns the delay until the next one, so the period is set
    // anew after each tick.
    schedule(probeTimer, prober.Tick(), [this] { probeTick(); });
  }

  void gossipTick() {
    if (stopping) return;
    gossip.Tick();
    // Armed only after the tick is done, so ticks do not overlap and a slow one pushes the next
    // back.
    schedule(gossipTimer, cfg.gossipInterval, [this] { gossipTick(); });
  }

  void pushPullTick() {
    if (stopping) return;
    schedule(pushPullTimer, pushPull.Tick(), [this] { pushPullTick(); });
  }

  void armSuspicionTimer() {
    auto earliest = state.EarliestSuspicion();
    if (!earliest) return;
    // Replaces any wait already pending, so one wait at most is active. If the earliest deadline
    // shrinks from 10 s to 6 s, the wait for 10 s is cancelled and a new one set for 6 s.
    suspicionTimer.expires_at(*earliest);
    suspicionTimer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      Pending p;
      state.SuspicionsDue(p);
      // Runs the leave events after SuspicionsDue has released its lock, then arms for the next
      // deadline, if there is one.
      RunPending(p);
      armSuspicionTimer();
    });
  }

  void runIo() {
    // An exception from a handler leaves io.run() but does not stop the context, so calling run()
    // again goes on with the remaining handlers. A normal return means the context was stopped or
    // ran out of work, and ends the thread.
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        reporter.Log("ERR", std::string("I/O task failed: ") + e.what());
      }
    }
  }

  // ---- the packet path ----
  void onPacket(std::string_view msg, const std::string& fromRaw, uint16_t fromPort) {
    // One list serves the whole packet, so the callbacks of a compound message run in message
    // order, after all its parts have been applied.
    Pending p;
    handleCommand(msg, fromRaw, fromPort, 0, p);
    RunPending(p);
  }

  // Decodes `body` into a message of type M and hands it on; a message that
  // does not decode is counted.
  template <class M, class Fn>
  void decoded(std::string_view body, Fn fn) {
    M m;
    if (!Decode(body, m)) return reporter.Count(&Stats::malformed);
    fn(m);
  }

  void handleNested(MsgType type, std::string_view body, const std::string& fromRaw, uint16_t fromPort, int depth,
                    Pending& p) {
    if (type == MsgType::Compress) {
      // The unpacked message lives in inner until the nested call returns, which matters because
      // the handlers work on views into it.
      auto inner = DecodeCompress(body, Transport::kMaxPacket * 4);
      if (!inner) return reporter.Count(&Stats::malformed);
      return handleCommand(*inner, fromRaw, fromPort, depth + 1, p);
    }
    std::vector<std::string_view> parts;
    bool truncated = false;
    if (!SplitCompound(body, parts, truncated)) return reporter.Count(&Stats::malformed);
    // Truncation loses only the parts that were cut off: it is logged and counted, and the parts
    // that were split out are still handled below.
    if (truncated) {
      reporter.Log("WARN", "Compound request had truncated messages");
      reporter.Count(&Stats::malformed);
    }
    // Each part goes one level deeper than its container: in a compressed compound, the outer
    // message is at depth 0, the compound at 1 and its parts at 2.
    for (auto part : parts) handleCommand(part, fromRaw, fromPort, depth + 1, p);
  }

  void handleCommand(std::string_view msg, const std::string& fromRaw, uint16_t fromPort, int depth, Pending& p) {
    // The empty check has to precede msg[0] below. Nested messages pass through here too, so an
    // empty part of a compound is counted as malformed.
    if (msg.empty() || depth > kMaxNesting) return reporter.Count(&Stats::malformed);
    // The first byte is the type. It goes through uint8_t so that values above 127 do not turn
    // negative where char is signed.
    auto type = static_cast<MsgType>(static_cast<uint8_t>(msg[0]));
    std::string_view body = msg.substr(1);
    switch (type) {
      case MsgType::Compound:
      case MsgType::Compress:
        return handleNested(type, body, fromRaw, fromPort, depth, p);
      case MsgType::Ping:
        return prober.OnPing(body, fromRaw, fromPort, p);
      case MsgType::IndirectPing:
        return prober.OnIndirectPing(body, fromRaw, fromPort);
      case MsgType::Ack:
        return decoded<Ack>(body, [&](const Ack& a) { prober.OnAck(a.seqNo, p); });
      case MsgType::Nack:
        return decoded<Nack>(body, [&](const Nack& n) { prober.OnNack(n.seqNo, p); });
      case MsgType::Suspect:
        return decoded<Accusation>(body, [&](const Accusation& a) { state.OnSuspect(a, p); });
      case MsgType::Alive:
        return decoded<Alive>(body, [&](const Alive& a) { state.OnAlive(a, p); });
      case MsgType::Dead:
        return decoded<Accusation>(body, [&](const Accusation& a) { state.OnDead(a, p); });
      case MsgType::User: {
        // Without a delegate, or with an empty payload, the message is dropped and not counted as
        // malformed.
        if (!cfg.delegate || body.empty()) return;
        Delegate* d = cfg.delegate;
        // The payload is copied because body may point into a decompressed buffer that is gone by
        // the time the list runs.
        p.push_back([d, payload = std::string(body)] { d->NotifyMsg(payload); });
        return;
      }
      default:
        reporter.Log("ERR", "msg type (" + std::to_string(static_cast<int>(type)) + ") not supported");
        return reporter.Count(&Stats::malformed);
    }
  }
};

// Impl needs the owner because MemberState stores its count of live members in the owner's
// numMembers_.
Memberlist::Memberlist(Config config) : impl_(std::make_unique<Impl>(this, std::move(config))) {}

// Throws base::Error on bad settings or addresses. From the moment m exists, a throw destroys it
// and so runs Shutdown, which therefore has to cope with an I/O thread that was never started.
std::unique_ptr<Memberlist> Memberlist::Create(Config config) {
  if (config.name.empty()) throw base::Error("node name is empty");
  if (!ValidVsn(config.vsn)) throw base::Error("invalid protocol version");
  if (config.maxMembers < 1 || config.maxInboundStreams < 1 || config.maxInboundStreamsPerAddr < 1 ||
      config.inboundWorkers < 1 || config.maxStreamBytes < 1 || config.maxInboundBytesPerAddr < 1 ||
      config.maxInboundBytes < 1)
    throw base::Error("member, connection and buffer limits must be at least 1");
  std::unique_ptr<Memberlist> m(new Memberlist(std::move(config)));
  Impl& i = *m->impl_;
  asio::error_code ec;
  auto bindAddr = asio::ip::make_address(i.cfg.bindAddr, ec);
  if (ec) throw base::Error("invalid bind address " + i.cfg.bindAddr);
  // Binding comes before the advertised address is worked out, as the port actually bound is the
  // fallback for advertisePort.
  m->port_ = i.transport.Bind(bindAddr);
  std::string adv = i.cfg.advertiseAddr;
  if (adv.empty()) adv = bindAddr.is_unspecified() ? firstHostAddress() : i.cfg.bindAddr;
  std::string advertiseRaw = IpFromText(adv);
  if (advertiseRaw.empty()) throw base::Error("invalid advertise address " + adv);
  uint16_t advertisePort = i.cfg.advertisePort ? static_cast<uint16_t>(i.cfg.advertisePort) : m->port_;
  std::string meta = i.cfg.delegate ? i.cfg.delegate->NodeMeta(kMetaLimit) : std::string();
  if (meta.size() > kMetaLimit) throw base::Error("node metadata is larger than 512 bytes");
  // Must precede transport.Start: an incoming message about this member looks up its entry and
  // expects to find it.
  NodeInfo selfInfo = i.state.AddSelf(std::move(advertiseRaw), advertisePort, std::move(meta));

  // The callbacks refer to the Impl, which lives on the heap and keeps its address when the
  // unique_ptr is returned.
  i.transport.Start(
      [&i](std::string_view msg, const std::string& fromRaw, uint16_t fromPort) { i.onPacket(msg, fromRaw, fromPort); },
      [&i](int fd, const std::string& remote, std::chrono::steady_clock::time_point deadline) {
        i.pushPull.Serve(fd, remote, deadline);
      });
  i.startTimers();
  i.ioThread = std::thread([&i] { i.runIo(); });
  // AddSelf raises no event, so this member's own join is reported here, on the caller's thread.
  if (i.cfg.events) i.cfg.events->NotifyJoin(selfInfo);
  return m;
}

Memberlist::~Memberlist() { Shutdown(); }

// Tries the seeds one after another and returns how many exchanges succeeded. One success is
// enough; it throws the collected errors only when every seed failed, and an empty list returns 0.
int Memberlist::Join(const std::vector<std::string>& seeds) {
  int ok = 0;
  std::string errors;
  for (const auto& seed : seeds) {
    // "host:port" or "[v6]:port"; a bare host or "[v6]" takes our port.
    std::string host = seed;
    uint16_t port = static_cast<uint16_t>(impl_->cfg.bindPort ? impl_->cfg.bindPort : port_);
    if (auto hp = base::SplitHostPort(seed)) {
      int p = 0;
      const char* end = hp->port.data() + hp->port.size();
      // The whole text must be a number from 1 to 65535: from_chars stops at the first other
      // character, so "80x" leaves ptr short of end and is rejected. A bad seed is noted and the
      // next one tried.
      if (auto [ptr, ec] = std::from_chars(hp->port.data(), end, p);
          ec != std::errc() || ptr != end || p <= 0 || p > 65535) {
        errors += (errors.empty() ? "" : "; ") + std::string("invalid address ") + seed;
        continue;
      }
      host = hp->host;
      port = static_cast<uint16_t>(p);
    } else if (seed.size() > 2 && seed.front() == '[' && seed.back() == ']') {
      // Drops the brackets, so "[::1]" becomes "::1" with the default port.
      host = seed.substr(1, seed.size() - 2);
    }
    try {
      impl_->pushPull.Exchange(host, port, true);
      ++ok;
    } catch (const std::exception& e) {
      impl_->reporter.Log("WARN", "Failed to join " + seed + ": " + e.what());
      errors += (errors.empty() ? "" : "; ") + std::string("failed to join ") + seed + ": " + e.what();
    }
  }
  if (ok == 0 && !seeds.empty()) throw base::Error(errors);
  return ok;
}

void Memberlist::Leave(std::chrono::milliseconds timeout) {
  // Shared with the callback, which may still run after this function has timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  bool others = impl_->state.Leave([done] {
    try {
      done->set_value();
    } catch (const std::future_error&) {
      // The queue finishes a broadcast once; a second call finds the
      // waiter already told and has nothing to add.
    }
  });
  // With no other alive member, nobody is left to wait for. A second call also ends here, since
  // the table is already leaving, even if the first one timed out.
  if (!others) return;
  if (fut.wait_for(timeout) != std::future_status::ready) throw base::Error("timeout waiting for leave broadcast");
}

// Must not be called from an event or message callback on the I/O thread, because it joins that
// thread.
void Memberlist::Shutdown() {
  Impl& i = *impl_;
  // The transport's answer decides whether there is anything to do, so the destructor can call
  // this again after an explicit Shutdown.
  if (!i.transport.Shutdown()) return;
  // Set before the timers are cancelled: a handler already queued as expired cannot be recalled by
  // cancel(), and this flag makes it return without arming its timer again.
  i.stopping = true;
  i.state.Stop();
  i.prober.Stop();
  // Posted because asio timers may not be used from two threads at once. Stopping the context
  // comes last and lets runIo return.
  asio::post(i.io, [&i] {
    i.probeTimer.cancel();
    i.gossipTimer.cancel();
    i.pushPullTimer.cancel();
    i.suspicionTimer.cancel();
    i.transport.Close();
    i.io.stop();
  });
  if (i.ioThread.joinable()) i.ioThread.join();
  // Stream threads are waited for after the I/O thread has ended, and the queue is emptied only
  // once both are done.
  i.transport.WaitStreams();
  i.queue.Reset();
}

std::vector<NodeInfo> Memberlist::Members() const { return impl_->state.Members(); }

std::vector<NodeInfo> Memberlist::AllNodes() const { return impl_->state.AllNodes(); }

NodeInfo Memberlist::LocalNode() const { return impl_->state.LocalNode(); }

// Asks the delegate for the metadata again; without a delegate it becomes empty. The new value is
// queued for gossip and not waited for.
void Memberlist::UpdateNode() {
  Impl& i = *impl_;
  std::string meta = i.cfg.delegate ? i.cfg.delegate->NodeMeta(kMetaLimit) : std::string();
  if (meta.size() > kMetaLimit) throw base::Error("node metadata is larger than 512 bytes");
  i.state.UpdateMeta(std::move(meta));
}

void Memberlist::SendBestEffort(const std::string& addr, uint16_t port, std::string_view payload) {
  std::string raw = IpFromText(addr);
  if (raw.empty()) throw base::Error("invalid address " + addr);
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP and 8 of UDP header.
  // With the type byte and 29 bytes of encryption overhead, the largest payload is 65477 bytes.
  // The overhead is charged whether or not encryption is on.
  if (payload.size() + 1 + Keyring::kOverhead > 65507) throw base::Error("message too large for a datagram");
  impl_->transport.SendPacket(raw, port, EncodeUserPacket(payload));
}

void Memberlist::SendReliable(const std::string& addr, uint16_t port, std::string_view payload) {
  // Dials a new connection for each message, with tcpTimeout as the limit.
  StreamConn c = StreamConn::Dial(addr, port, impl_->cfg.tcpTimeout);
  impl_->transport.WriteMessage(c, EncodeUserStream(payload));
}

Stats Memberlist::GetStats() const {
  Stats s = impl_->reporter.Snapshot();
  // The stream byte figures come from the transport's budget and are read one by one after the
  // snapshot, so under load the numbers may not belong to the same instant.
  ReadBudget& inbound = impl_->transport.InboundBytes();
  s.streamBytesRefused = inbound.Refused();
  s.inboundBytesHeld = inbound.InUse();
  s.inboundBytesPeak = inbound.Peak();
  return s;
}

}  // namespace gossip
