// The start step of the Redis subscriber and publisher, and their stop.
#include "mitigation/engine.h"
#include "orchestrator/orchestrator.h"
#include "redis/publisher.h"
#include "redis/redis.h"
#include "redis/subscriber.h"

namespace torvane::orchestrator {

// Redis client built and "mitigation"
void Orchestrator::initRedisSubscriber() {
  if (!cluster_.redis.client || !needsComponent("mitigation") || !mitigation_.engine) return;
  const auto cfg = cfg_;

  cluster_.redis.subscriber = std::make_unique<redis::Subscriber>(*cluster_.redis.client, logger_);
  redis::InitialState initial = cluster_.redis.subscriber->PullInitialState();
  if (initial.Error) {
    logger_.Warn("Failed to pull initial state from Redis", {logging::Err(*initial.Error)});
  }
  if (initial.Blocks || initial.Protection) {
    mitigation_.engine->ApplyInitialState(initial.Blocks ? &*initial.Blocks : nullptr,
                                          initial.Protection ? &*initial.Protection : nullptr);
  }
  cluster_.redis.subscriber->SetHandler([this](const redis::Command& cmd) { redisCommandHandler(cmd); });
  cluster_.redis.subscriber->Start();

  cluster_.redis.publisher =
      std::make_unique<redis::Publisher>(*cluster_.redis.client, logger_, cfg->Edge.Name, cfg->Edge.Region, version_,
                                         cfg->Peer.ListenPort, cfg->Edge.PublicAddr, clock_);
  cluster_.redis.publisher->SetStatusProviders([this] { return getActiveBlocks(); },
                                               [this] { return getRouterConnected(); });
  cluster_.redis.publisher->Start();
}

void Orchestrator::stopRedis() {
  // The subscriber first: no order reaches the engine once it is stopped.
  if (cluster_.redis.subscriber) cluster_.redis.subscriber->Stop();
  if (cluster_.redis.publisher) cluster_.redis.publisher->Stop();
}

}  // namespace torvane::orchestrator
