#include "gossip/dissemination.h"

#include <algorithm>

namespace gossip {
namespace {
constexpr size_t kMaxParts = 127;
}

std::vector<std::string> Dissemination::collect(size_t limit) {
  std::vector<std::string> msgs = queue_.Get(2, limit);
  size_t used = 0;
  for (auto& m : msgs) used += m.size() + 2;
  if (cfg_.delegate && limit > used + 3) {
    for (auto& b : cfg_.delegate->GetBroadcasts(3, limit - used)) msgs.push_back(EncodeUserPacket(b));
  }
  return msgs;
}

void Dissemination::SendWithPiggyback(const std::string& rawAddr, uint16_t port, std::string primary) {
  size_t budget = transport_.PacketBudget();
  if (primary.size() + 2 + 3 >= budget) return transport_.SendPacket(rawAddr, port, primary);
  auto extra = collect(budget - primary.size() - 2);
  if (extra.empty()) return transport_.SendPacket(rawAddr, port, primary);
  std::vector<std::string> parts;
  parts.push_back(std::move(primary));
  for (auto& e : extra) {
    if (parts.size() >= kMaxParts) break;
    parts.push_back(std::move(e));
  }
  transport_.SendPacket(rawAddr, port, EncodeCompound(parts));
}

void Dissemination::Tick() {
  auto targets = state_.RandomPeers(static_cast<size_t>(std::max(0, cfg_.gossipNodes)), MemberState::Pick::Gossip);
  for (auto& t : targets) {
    auto msgs = collect(transport_.PacketBudget());
    if (msgs.empty()) break;
    if (msgs.size() == 1) {
      transport_.SendPacket(t.rawAddr, t.port, msgs[0]);
    } else {
      if (msgs.size() > kMaxParts) msgs.resize(kMaxParts);
      transport_.SendPacket(t.rawAddr, t.port, EncodeCompound(msgs));
    }
  }
}

}  // namespace gossip
