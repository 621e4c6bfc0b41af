// The start step of the Redis subscriber and publisher, and their stop.
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "redis/publisher.h"
#include "redis/redis.h"
#include "redis/subscriber.h"

namespace torvane::orchestrator {

// Redis client built and "mitigation"
void Orchestrator::initRedisSubscriber() {
  if (!cluster_.redis.redisClient || !needsComponent("mitigation") || !mitigation_.mitigator) return;
  const auto cfg = cfg_;

  cluster_.redis.redisSubscriber = std::make_unique<redis::Subscriber>(*cluster_.redis.redisClient, logger_);
  redis::InitialState initial = cluster_.redis.redisSubscriber->PullInitialState();
  if (initial.Error) {
    logger_.Warn("Failed to pull initial state from Redis", {logging::Err(*initial.Error)});
  }
  if (initial.Blocks || initial.Protection) {
    mitigation_.mitigator->ApplyInitialState(initial.Blocks ? &*initial.Blocks : nullptr,
                                             initial.Protection ? &*initial.Protection : nullptr);
  }
  cluster_.redis.redisSubscriber->SetHandler([this](const redis::Command& cmd) { redisCommandHandler(cmd); });
  cluster_.redis.redisSubscriber->Start();

  cluster_.redis.redisPublisher =
      std::make_unique<redis::Publisher>(*cluster_.redis.redisClient, logger_, cfg->Edge.Name, cfg->Edge.Region,
                                         version_, cfg->Peer.ListenPort, cfg->Edge.PublicAddr, clock_);
  cluster_.redis.redisPublisher->SetStatusProviders([this] { return getActiveBlocks(); },
                                                    [this] { return getRouterConnected(); });
  cluster_.redis.redisPublisher->Start();
}

void Orchestrator::stopRedis() {
  // The subscriber first: no order reaches the engine once it is stopped.
  if (cluster_.redis.redisSubscriber) cluster_.redis.redisSubscriber->Stop();
  if (cluster_.redis.redisPublisher) cluster_.redis.redisPublisher->Stop();
}

}  // namespace torvane::orchestrator
