// Exchanges over TCP: the full-state push/pull (on join, and with one
// random member every push/pull interval for anti-entropy), and the
// serving side of every inbound exchange (push/pull, TCP ping, reliable
// user message).
//
// Who calls what: Exchange from any thread (Join's caller, or a thread of
// the transport's that Tick spawns); Serve on a worker of the transport's
// inbound pool for one accepted connection; Tick on the I/O thread's push/pull timer. No
// lock of its own: the tables it sends and merges are the member table's,
// and the delegate's LocalState and MergeRemoteState are called with no
// lock held.
//
// How it fails: Exchange throws base::Error (connection, the peer's error
// reply, a malformed answer); Tick's exchange logs that error. Serve never
// throws: a message that cannot be read is answered with an error reply
// when the peer still listens, and what cannot be decoded is counted.
//
// Bounds: each exchange has one deadline (tcpTimeout) for all of it and
// reads one message of at most maxStreamBytes; what an inbound exchange
// buffers is held from the transport's inbound budget for as long as it
// runs. The interval grows with the log of the member count past 32
// members, as the peers' agents do it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gossip/member_state.h"
#include "gossip/memberlist.h"
#include "gossip/reporter.h"
#include "gossip/transport.h"

namespace gossip {

class PushPull {
 public:
  PushPull(const Config& cfg, MemberState& state, Transport& transport, Reporter& reporter)
      : cfg_(cfg), state_(state), transport_(transport), reporter_(reporter) {}

  // One push/pull with `host`:`port`; merges its answer. Throws base::Error.
  void Exchange(const std::string& host, uint16_t port, bool join);
  // Serves one accepted connection from `remote` until `deadline`; takes
  // the socket.
  void Serve(int fd, const std::string& remote, std::chrono::steady_clock::time_point deadline);
  // Starts one exchange with a random alive member; returns the time until
  // the next.
  std::chrono::steady_clock::duration Tick();

 private:
  std::string localMessage(bool join);
  void merge(const std::vector<PushNodeState>& remote, std::string_view userState, bool join);
  void answer(StreamConn& c, const std::string& msg);

  const Config& cfg_;
  MemberState& state_;
  Transport& transport_;
  Reporter& reporter_;
};

}  // namespace gossip
