// The start step of the Redis subscriber and publisher, and their stop.
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "redis/publisher.h"
#include "redis/redis.h"
#include "redis/subscriber.h"

namespace torvane::orchestrator {

// Redis client built and "mitigation"
void Orchestrator::initRedisSubscriber() {
  if (!redisClient_ || !needsComponent("mitigation") || !mitigator_) return;
  const auto cfg = cfg_;

  redisSubscriber_ = std::make_unique<redis::Subscriber>(*redisClient_, logger_);
  redis::InitialState initial = redisSubscriber_->PullInitialState();
  if (initial.Error) {
    logger_.Warn("Failed to pull initial state from Redis", {logging::Err(*initial.Error)});
  }
  if (initial.Blocks || initial.Protection) {
    mitigator_->ApplyInitialState(initial.Blocks ? &*initial.Blocks : nullptr,
                                  initial.Protection ? &*initial.Protection : nullptr);
  }
  redisSubscriber_->SetHandler([this](const redis::Command& cmd) { redisCommandHandler(cmd); });
  redisSubscriber_->Start();

  redisPublisher_ = std::make_unique<redis::Publisher>(*redisClient_, logger_, cfg->Edge.Name, cfg->Edge.Region,
                                                       version_, cfg->Peer.ListenPort, cfg->Edge.PublicAddr, clock_);
  redisPublisher_->SetStatusProviders([this] { return getActiveBlocks(); }, [this] { return getRouterConnected(); });
  redisPublisher_->Start();
}

void Orchestrator::stopRedis() {
  // The subscriber first: no order reaches the engine once it is stopped.
  if (redisSubscriber_) redisSubscriber_->Stop();
  if (redisPublisher_) redisPublisher_->Stop();
}

}  // namespace torvane::orchestrator
