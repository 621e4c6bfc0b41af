// The AI classifier: asks an outside model (the Anthropic Messages API or
// the Google Gemini generateContent API) to name the service behind
// addresses whose traffic no signature matches, and turns confident
// answers into new signatures of the traffic classifier (stored with the
// source "ai").
//
// Every interval (the first cycle two intervals after Start) it reviews up
// to 10 unmatched mature fingerprints, one request at a time. Only the
// fingerprint's shares and averages leave the node; the prompt names no
// address.
//
// Outside input is bounded: an answer body of at most 1 MiB, a signature
// name of at most 64 characters of [a-z0-9-], a confidence clamped to
// [0, 1]. The API key travels in a header for both providers and never
// appears in a log line or an error text; error texts carry at most 1,024
// bytes of the answer body.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "config/config.h"
#include "detection/signatures.h"
#include "detection/traffic_classifier.h"
#include "http/client.h"
#include "log/logger.h"

namespace torvane::storage {
class TrafficSignatureStorer;
}

namespace torvane::detection {

inline constexpr char kClaudeBaseURL[] = "https://api.anthropic.com";
inline constexpr char kGeminiBaseURL[] = "https://generativelanguage.googleapis.com";

// The prompt for one fingerprint.
std::string buildClassificationPrompt(const TrafficFingerprint& fp);
// "SYN+ACK (SYN-ACK responses)", "flags=0x40".
std::string describeTCPFlags(uint16_t flags);
// The model's reply as a verdict with Source "ai". Throws base::Error.
Classification parseAIResponse(const std::string& ip, const std::string& reply);
// The signature a verdict gives, or none (confidence below 0.5, or no
// port of at least 15%).
std::optional<ServiceSignature> createSignatureFromResult(const TrafficFingerprint& fp, const Classification& verdict);

class AIClassifier {
 public:
  static constexpr int kMaxPerCycle = 10;
  static constexpr std::chrono::seconds kRequestTimeout{60};
  static constexpr size_t kMaxAnswerBytes = 1 << 20;
  static constexpr size_t kMaxErrorBody = 1024;
  static constexpr size_t kMaxNameLength = 64;
  static constexpr double kMinSignatureConfidence = 0.5;

  // The settings are copied; the base URL setting empty means the
  // provider's public address.
  AIClassifier(TrafficClassifier& classifier, storage::TrafficSignatureStorer& store, logging::Logger logger,
               const config::SignatureConfig& settings, base::Clock& clock = base::SystemClock::Instance());
  ~AIClassifier();
  AIClassifier(const AIClassifier&) = delete;
  AIClassifier& operator=(const AIClassifier&) = delete;

  void Start();
  // Ends the task and cancels a request in flight.
  void Stop();

  // One cycle; tests call it directly.
  void runCycle(std::stop_token stop = {});
  // Prompt, request and parsing for one fingerprint. Throws base::Error.
  Classification classifyFingerprint(const TrafficFingerprint& fp, std::stop_token stop = {}) const;

  base::Duration Interval() const { return interval_; }
  // Whole-request time-out, kRequestTimeout unless changed (tests).
  void SetRequestTimeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  std::string callClaude(const std::string& prompt, std::stop_token stop) const;
  std::string callGemini(const std::string& prompt, std::stop_token stop) const;
  http::Response post(const std::string& url, http::Headers headers, std::string body, std::stop_token stop) const;
  // The text with the API key masked.
  std::string redact(std::string text) const;
  [[noreturn]] void fail(const std::string& text) const;

  TrafficClassifier& classifier_;
  storage::TrafficSignatureStorer& store_;
  logging::Logger logger_;
  base::Clock& clock_;
  const std::string provider_;
  const std::string apiKey_;
  const std::string model_;
  const std::string baseURL_;
  const base::Duration interval_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  http::Client http_;
  std::jthread task_;
};

}  // namespace torvane::detection
