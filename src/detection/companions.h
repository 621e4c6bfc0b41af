// What the detection engine needs of its optional companions. Each is
// installed by the orchestrator during assembly; the engine skips a step
// whose companion is absent. The concrete trackers implement these.
//
// Lock order: the engine calls into a companion while it holds its own lock
// only for the promotion calls (rule evaluation, reputation, patterns);
// companions never call back into the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detection/aggregator.h"
#include "detection/traffic_key.h"

namespace torvane::detection {

// The answer of a rule lookup for one key.
struct RuleResult {
  std::string Action;         // a models::RuleAction value, or any text the rule holds
  std::string MatchedRule;    // the rule's name
  std::string MatchedRuleID;  // the rule's id
  uint64_t CustomPPSThr = 0;  // the rule's threshold_pps, 0 when none
};

// Counts rule matches per window.
class RuleHitRecorder {
 public:
  virtual ~RuleHitRecorder() = default;
  virtual void RecordMatch(const std::string& ruleID, uint64_t packets, uint64_t octets) = 0;
};

// Operators' rules (the rule enforcer).
class RuleEvaluator {
 public:
  virtual ~RuleEvaluator() = default;
  // The first rule that matches the key, or none. Counts nothing.
  virtual std::optional<RuleResult> Evaluate(const TrafficKey& key) = 0;
  // The hit counter, or null when none is installed.
  virtual RuleHitRecorder* HitCounter() = 0;
};

// Hour-of-week profiles (the temporal tracker).
class TemporalAdjuster {
 public:
  virtual ~TemporalAdjuster() = default;
  virtual void Update(const TrafficKey& key, double packetRate, double octetRate) = 0;
  virtual double AdjustThreshold(const TrafficKey& key, double base) = 0;
  virtual int64_t EvictStale() = 0;
  virtual int64_t Len() = 0;
};

// Source reputation (the reputation tracker).
class SourceReputation {
 public:
  virtual ~SourceReputation() = default;
  // 1 when nothing is known of the sources; down to 0.6.
  virtual double ThresholdMultiplier(const std::vector<std::string>& sources) = 0;
  virtual void RecordAttackSources(const std::vector<std::string>& sources, double severity) = 0;
};

// Learned attack patterns (the pattern matcher).
class PatternScorer {
 public:
  virtual ~PatternScorer() = default;
  // Similarity to the best learned pattern, 0 to 1.
  virtual double Match(const TrafficSnapshot& snapshot) = 0;
  virtual void LearnFromSnapshot(const TrafficSnapshot& snapshot) = 0;
};

// The thresholds that apply to one address.
struct ResolvedProfile {
  double BaselineAlpha = 0;
  int64_t MinBaselineSamples = 0;
  double PacketRateZ = 0;
  uint64_t MinPacketRate = 0;
  std::string ServiceType;  // a models::ServiceType value; "generic" without a profile
};

// Service profiles (the service-profile cache). Always answers.
class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  virtual ResolvedProfile GetProfileForIP(const std::string& ip) = 0;
};

// Service fingerprints (the traffic classifier).
class TrafficObserver {
 public:
  virtual ~TrafficObserver() = default;
  virtual void Observe(const TrafficSnapshot& snapshot) = 0;
  virtual int64_t EvictStale() = 0;
};

}  // namespace torvane::detection
