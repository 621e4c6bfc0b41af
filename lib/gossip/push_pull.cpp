#include "gossip/push_pull.h"

#include <cmath>

#include "base/error.h"
#include "gossip/wire.h"

namespace gossip {

std::string PushPull::localMessage(bool join) {
  std::string user = cfg_.delegate ? cfg_.delegate->LocalState(join) : std::string();
  return EncodePushPull(join, state_.Export(), user);
}

void PushPull::merge(const std::vector<PushNodeState>& remote, std::string_view userState, bool join) {
  Pending p;
  state_.Merge(remote, p);
  RunPending(p);
  if (cfg_.delegate && !userState.empty()) cfg_.delegate->MergeRemoteState(userState, join);
}

void PushPull::Exchange(const std::string& host, uint16_t port, bool join) {
  StreamConn c = StreamConn::Dial(host, port, cfg_.tcpTimeout);
  Transport::Tracked tracked(transport_, c.Fd());
  transport_.WriteMessage(c, localMessage(join));
  std::string reply = transport_.ReadMessage(c);
  auto type = static_cast<MsgType>(static_cast<uint8_t>(reply[0]));
  if (type == MsgType::Err) {
    std::string err;
    DecodeErr(std::string_view(reply).substr(1), err);
    throw base::Error("remote error: " + err);
  }
  if (type != MsgType::PushPull) throw base::Error("unexpected reply type " + std::to_string(int(type)));
  PushPullHeader h;
  std::vector<PushNodeState> remote;
  std::string user;
  if (!DecodePushPull(reply, h, remote, user)) {
    reporter_.Count(&Stats::malformed);
    throw base::Error("malformed push/pull reply");
  }
  merge(remote, user, join);
}

std::chrono::steady_clock::duration PushPull::Tick() {
  std::chrono::steady_clock::duration interval = cfg_.pushPullInterval;
  size_t total = state_.Size();
  if (total > 32) interval *= static_cast<int>(std::ceil(std::log2(static_cast<double>(total)) - 5.0)) + 1;
  auto targets = state_.RandomPeers(1, MemberState::Pick::Alive);
  if (!targets.empty()) {
    transport_.Spawn([this, host = targets[0].addr, port = targets[0].port] {
      try {
        Exchange(host, port, false);
      } catch (const std::exception& e) {
        reporter_.Log("ERR", "Push/Pull with " + host + ":" + std::to_string(port) + " failed: " + e.what());
      }
    });
  }
  return interval;
}

// What was read is one whole message; it is answered by type.
void PushPull::answer(StreamConn& c, const std::string& msg) {
  auto type = static_cast<MsgType>(static_cast<uint8_t>(msg[0]));
  switch (type) {
    case MsgType::PushPull: {
      PushPullHeader h;
      std::vector<PushNodeState> remote;
      std::string user;
      if (!DecodePushPull(msg, h, remote, user)) {
        reporter_.Count(&Stats::malformed);
        reporter_.Log("ERR", "Failed to decode push/pull");
        return;
      }
      transport_.WriteMessage(c, localMessage(h.join));
      merge(remote, user, h.join);
      return;
    }
    case MsgType::Ping: {
      Ping ping;
      if (!Decode(std::string_view(msg).substr(1), ping)) return reporter_.Count(&Stats::malformed);
      if (!ping.node.empty() && ping.node != cfg_.name) return;
      transport_.WriteMessage(c, Encode(Ack{{}, ping.seqNo}));
      return;
    }
    case MsgType::User: {
      std::string payload;
      if (!DecodeUserStream(msg, payload)) return reporter_.Count(&Stats::malformed);
      if (cfg_.delegate && !payload.empty()) cfg_.delegate->NotifyMsg(payload);
      return;
    }
    default:
      reporter_.Count(&Stats::malformed);
      reporter_.Log("ERR", "Received invalid msgType (" + std::to_string(int(type)) + ")");
  }
}

// What the exchange buffers is taken from the inbound budget and given back
// when it ends.
void PushPull::Serve(int fd, const std::string& remote, std::chrono::steady_clock::time_point deadline) {
  ReadBudget::Hold hold(transport_.InboundBytes(), remote);
  StreamConn c(fd, deadline);
  Transport::Tracked tracked(transport_, fd);
  std::string msg;
  try {
    msg = transport_.ReadMessage(c, &hold);
  } catch (const std::exception& e) {
    reporter_.Log("ERR", std::string("failed to receive: ") + e.what());
    try {
      transport_.WriteMessage(c, EncodeErr(e.what()));
    } catch (const std::exception& e2) {
      // The peer is gone; nothing more to tell it.
      reporter_.Log("DEBUG", std::string("failed to send error reply: ") + e2.what());
    }
    return;
  }
  try {
    answer(c, msg);
  } catch (const std::exception& e) {
    reporter_.Log("ERR", std::string("Failed to serve stream: ") + e.what());
  }
}

}  // namespace gossip
