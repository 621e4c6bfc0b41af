// How news leaves this member: the member list's own broadcasts (alive,
// suspect, dead) and the application's, piggybacked on probe traffic and
// sent to a few random members every gossip interval.
//
// Who calls what: SendWithPiggyback from any thread; Tick on the I/O
// thread's gossip timer. Neither holds a lock of its own; they take the
// broadcast queue's and the member table's (briefly) and call the
// delegate's GetBroadcasts, so they must not be called under either lock.
//
// How it fails: a packet that cannot be sent is the transport's to log;
// broadcasts handed out count as sent (there is no acknowledgement).
//
// Bounds: one packet (the transport's budget) per message, at most 127
// parts in a compound, at most gossipNodes members per tick; how often a
// broadcast goes out is the queue's retransmit limit.
#pragma once

#include <string>
#include <vector>

#include "gossip/broadcast_queue.h"
#include "gossip/member_state.h"
#include "gossip/memberlist.h"
#include "gossip/transport.h"

namespace gossip {

class Dissemination {
 public:
  Dissemination(const Config& cfg, BroadcastQueue& queue, Transport& transport, MemberState& state)
      : cfg_(cfg), queue_(queue), transport_(transport), state_(state) {}

  // Sends `primary` with whatever broadcasts still fit its packet.
  void SendWithPiggyback(const std::string& rawAddr, uint16_t port, std::string primary);
  // Sends pending broadcasts to up to gossipNodes random members.
  void Tick();

 private:
  // Own broadcasts first, then the application's (sent as user messages).
  std::vector<std::string> collect(size_t limit);

  const Config& cfg_;
  BroadcastQueue& queue_;
  Transport& transport_;
  MemberState& state_;
};

}  // namespace gossip
