#include "gossip/prober.h"

#include <algorithm>
#include <vector>

namespace gossip {

Prober::Steady::duration Prober::Tick() {
  int health = state_.HealthMultiplier();
  if (auto target = state_.NextProbeTarget()) start(*target, health);
  base::MutexLock lk(&mu_);
  pruneAcks();
  return std::chrono::duration_cast<Steady::duration>(cfg_.probeInterval) * health;
}

void Prober::pruneAcks() {
  auto now = Steady::now();
  for (auto it = acks_.begin(); it != acks_.end();) {
    if (it->second.expires < now)
      it = acks_.erase(it);
    else
      ++it;
  }
}

void Prober::start(const MemberState::Peer& target, int health) {
  auto probe = std::make_shared<Probe>();
  probe->target = target.name;
  probe->seq = ++seq_;
  auto interval = std::chrono::duration_cast<Steady::duration>(cfg_.probeInterval) * health;
  auto timeout = std::chrono::duration_cast<Steady::duration>(cfg_.probeTimeout) * health;
  {
    base::MutexLock lk(&mu_);
    if (stopped_) return;
    AckHandler h;
    h.onAck = [this, probe] {
      base::MutexLock lk2(&mu_);
      probe->acked = true;
    };
    h.onNack = [this, probe] {
      base::MutexLock lk2(&mu_);
      ++probe->nacks;
    };
    h.expires = Steady::now() + interval * 2 + timeout;
    acks_[probe->seq] = std::move(h);
  }
  Ping ping{target.name, probe->seq, state_.AdvertiseRaw(), cfg_.name, state_.AdvertisePort()};
  std::string msg = Encode(ping);
  if (target.state == NodeState::Suspect) {
    // A suspect gets the accusation along with the probe so it can refute.
    msg = EncodeCompound({msg, EncodeSuspect(Accusation{cfg_.name, target.incarnation, target.name})});
  }
  std::string addr = target.rawAddr;
  uint16_t port = target.port;
  asio::post(io_, [this, addr, port, msg = std::move(msg)]() mutable {
    gossip_.SendWithPiggyback(addr, port, std::move(msg));
  });
  auto direct = std::make_shared<asio::steady_timer>(io_, timeout);
  direct->async_wait([this, direct, probe, addr, port](const asio::error_code& ec) {
    if (ec) return;
    indirect(probe, addr, port);
  });
  // Acks count until the probe interval is over; the verdict waits a little
  // longer so that helpers' negative acknowledgements, sent a probe timeout
  // after our request, are in.
  auto verdict = std::make_shared<asio::steady_timer>(io_, interval + timeout / 4);
  verdict->async_wait([this, verdict, probe](const asio::error_code& ec) {
    if (ec) return;
    finish(probe);
  });
}

void Prober::indirect(const std::shared_ptr<Probe>& probe, const std::string& addr, uint16_t port) {
  {
    base::MutexLock lk(&mu_);
    if (stopped_ || probe->acked) return;
  }
  auto helpers = state_.RandomPeers(static_cast<size_t>(std::max(0, cfg_.indirectChecks)), MemberState::Pick::Alive,
                                    probe->target);
  std::vector<bool> nacks;
  {
    base::MutexLock lk(&mu_);
    for (auto& h : helpers) {
      // Members that understand protocol 4 or later answer a request they
      // could not complete with a negative acknowledgement.
      bool nack = h.vsn[1] >= 4;
      if (nack) ++probe->expectedNacks;
      nacks.push_back(nack);
    }
  }
  for (size_t k = 0; k < helpers.size(); ++k) {
    IndirectPing ind;
    ind.nack = nacks[k];
    ind.node = probe->target;
    ind.port = port;
    ind.seqNo = probe->seq;
    ind.sourceAddr = state_.AdvertiseRaw();
    ind.sourceNode = cfg_.name;
    ind.sourcePort = state_.AdvertisePort();
    ind.target = addr;
    transport_.SendPacket(helpers[k].rawAddr, helpers[k].port, Encode(ind));
  }
}

// The verdict on one probe: no ack makes the target suspect. A failed probe
// whose helpers all sent their negative acknowledgements says the target is
// at fault, not this member; each one missing counts against our own health.
void Prober::finish(const std::shared_ptr<Probe>& probe) {
  bool acked;
  int penalty;
  {
    base::MutexLock lk(&mu_);
    if (stopped_) return;
    acks_.erase(probe->seq);
    acked = probe->acked;
    penalty = probe->expectedNacks > 0 ? probe->expectedNacks - probe->nacks : 1;
  }
  if (acked) return state_.ProbeAnswered();
  Pending p;
  state_.ProbeFailed(probe->target, penalty, p);
  RunPending(p);
}

void Prober::OnPing(std::string_view body, const std::string& fromRaw, uint16_t fromPort, Pending& p) {
  Ping ping;
  if (!Decode(body, ping)) return reporter_.Count(&Stats::malformed);
  if (!ping.node.empty() && ping.node != cfg_.name) {
    reporter_.Log("WARN", "Got ping for unexpected node '" + ping.node + "'");
    return;
  }
  std::string addr = fromRaw;
  uint16_t port = fromPort;
  if (!ping.sourceAddr.empty() && ping.sourcePort != 0) {
    addr = ping.sourceAddr;
    port = ping.sourcePort;
  }
  Ack ack{{}, ping.seqNo};
  p.push_back(
      [this, addr, port, msg = Encode(ack)]() mutable { gossip_.SendWithPiggyback(addr, port, std::move(msg)); });
}

void Prober::OnIndirectPing(std::string_view body, const std::string& fromRaw, uint16_t fromPort) {
  IndirectPing ind;
  if (!Decode(body, ind)) return reporter_.Count(&Stats::malformed);
  std::string replyAddr = fromRaw;
  uint16_t replyPort = fromPort;
  if (!ind.sourceAddr.empty() && ind.sourcePort != 0) {
    replyAddr = ind.sourceAddr;
    replyPort = ind.sourcePort;
  }
  uint16_t targetPort = ind.port ? ind.port : transport_.Port();
  uint32_t localSeq = ++seq_;
  uint32_t theirSeq = ind.seqNo;
  auto acked = std::make_shared<std::atomic<bool>>(false);
  {
    base::MutexLock lk(&mu_);
    AckHandler h;
    h.onAck = [this, replyAddr, replyPort, theirSeq, acked] {
      if (acked->exchange(true)) return;
      transport_.SendPacket(replyAddr, replyPort, Encode(Ack{{}, theirSeq}));
    };
    h.expires = Steady::now() + cfg_.probeInterval * 2;
    acks_[localSeq] = std::move(h);
  }
  Ping ping{ind.node, localSeq, state_.AdvertiseRaw(), cfg_.name, state_.AdvertisePort()};
  transport_.SendPacket(ind.target, targetPort, Encode(ping));
  if (ind.nack) {
    auto timer = std::make_shared<asio::steady_timer>(io_, cfg_.probeTimeout);
    timer->async_wait([this, timer, acked, replyAddr, replyPort, theirSeq](const asio::error_code& ec) {
      if (ec || acked->load()) return;
      transport_.SendPacket(replyAddr, replyPort, Encode(Nack{theirSeq}));
    });
  }
}

void Prober::OnAck(uint32_t seqNo, Pending& p) {
  base::MutexLock lk(&mu_);
  auto it = acks_.find(seqNo);
  if (it != acks_.end() && it->second.onAck) p.push_back(it->second.onAck);
}

void Prober::OnNack(uint32_t seqNo, Pending& p) {
  base::MutexLock lk(&mu_);
  auto it = acks_.find(seqNo);
  if (it != acks_.end() && it->second.onNack) p.push_back(it->second.onNack);
}

void Prober::Stop() {
  base::MutexLock lk(&mu_);
  stopped_ = true;
}

}  // namespace gossip
