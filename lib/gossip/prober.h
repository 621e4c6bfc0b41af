// Failure detection: one probe per probe interval of the next member in
// the round (a ping, then pings through a few helpers when no ack came in
// the probe timeout), the verdict at the end of the interval, and the
// answers this member owes others (acks, and pings on a requester's
// behalf with a negative acknowledgement when the target stays silent).
//
// Who calls what: Tick on the I/O thread's probe timer; the On* handlers
// from the packet path (the I/O thread). The timers it arms run on the
// I/O thread. Its lock guards the outstanding acks and the probes in
// flight and is never held while the member table, the transport or an
// ack's callback is called; callbacks it hands back in a Pending list run
// after the caller released its own locks.
//
// How it fails: a probe without an ack makes its target suspect (through
// the member table); a lost packet costs at most one probe. Malformed
// pings are counted and dropped.
//
// Bounds: one probe per interval, so the outstanding acks are those of the
// last few intervals (each expires within two probe intervals and a
// timeout, and Tick drops the expired); at most indirectChecks helpers per
// probe; an indirect ping on another's behalf holds one ack for two probe
// intervals.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.h"
#include "gossip/dissemination.h"
#include "gossip/member_state.h"
#include "gossip/memberlist.h"
#include "gossip/reporter.h"
#include "gossip/transport.h"

namespace gossip {

class Prober {
 public:
  using Steady = std::chrono::steady_clock;

  Prober(asio::io_context& io, const Config& cfg, MemberState& state, Transport& transport, Dissemination& gossip,
         Reporter& reporter)
      : io_(io), cfg_(cfg), state_(state), transport_(transport), gossip_(gossip), reporter_(reporter) {}
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Probes the next member; returns the time until the next probe (the
  // interval stretched by local health).
  Steady::duration Tick() ABSL_LOCKS_EXCLUDED(mu_);

  void OnPing(std::string_view body, const std::string& fromRaw, uint16_t fromPort, Pending& p);
  void OnIndirectPing(std::string_view body, const std::string& fromRaw, uint16_t fromPort) ABSL_LOCKS_EXCLUDED(mu_);
  void OnAck(uint32_t seqNo, Pending& p) ABSL_LOCKS_EXCLUDED(mu_);
  void OnNack(uint32_t seqNo, Pending& p) ABSL_LOCKS_EXCLUDED(mu_);

  // Verdicts and helper requests still due find nothing to do.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // One probe of one member, from the ping to the verdict; its fields under
  // the prober's mu_ (which an annotation here cannot name).
  struct Probe {
    std::string target;
    uint32_t seq = 0;
    bool acked = false;
    int nacks = 0;
    int expectedNacks = 0;
  };
  struct AckHandler {
    std::function<void()> onAck;
    std::function<void()> onNack;
    Steady::time_point expires;
  };

  void start(const MemberState::Peer& target, int health) ABSL_LOCKS_EXCLUDED(mu_);
  void indirect(const std::shared_ptr<Probe>& probe, const std::string& addr, uint16_t port) ABSL_LOCKS_EXCLUDED(mu_);
  void finish(const std::shared_ptr<Probe>& probe) ABSL_LOCKS_EXCLUDED(mu_);
  void pruneAcks() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  asio::io_context& io_;
  const Config& cfg_;
  MemberState& state_;
  Transport& transport_;
  Dissemination& gossip_;
  Reporter& reporter_;
  std::atomic<uint32_t> seq_{0};

  base::Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::unordered_map<uint32_t, AckHandler> acks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace gossip
