// Webhook subscriptions, delivery attempts and the delivery body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace torvane::models {

using WebhookEvent = std::string;
inline constexpr char WebhookEventAttackDetected[] = "attack_detected";
inline constexpr char WebhookEventAttackEnded[] = "attack_ended";
inline constexpr char WebhookEventMitigationApplied[] = "mitigation_applied";
inline constexpr char WebhookEventMitigationRemoved[] = "mitigation_removed";
// Every event the node fires; a subscription names some of them.
inline constexpr std::string_view WebhookEvents[] = {WebhookEventAttackDetected, WebhookEventAttackEnded,
                                                     WebhookEventMitigationApplied, WebhookEventMitigationRemoved};

struct Webhook {
  std::string ID;
  std::string URL;
  // Signs the deliveries. Written to JSON only with ToJson(true), for the
  // answer to the request that created the webhook.
  std::string Secret;
  // Absent (JSON null) when no list was ever given, e.g. read from a row
  // with no events; an empty list is written as [].
  std::optional<std::vector<WebhookEvent>> Events;
  bool Enabled = false;
  int64_t TotalDeliveries = 0;
  int64_t TotalSuccesses = 0;
  int64_t TotalFailures = 0;
  std::optional<base::Time> LastDeliveryAt;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  base::Json ToJson(bool withSecret = false) const;
  static Webhook FromJson(const base::Json& j);
  friend bool operator==(const Webhook&, const Webhook&) = default;
};

struct WebhookDelivery {
  std::string ID;
  std::string WebhookID;
  std::string Event;
  std::string Payload;     // the JSON body that was posted
  int64_t StatusCode = 0;  // 0 when no answer came
  std::string Error;
  bool Success = false;
  int64_t Attempt = 0;  // 1 for the first try
  base::Time CreatedAt;

  base::Json ToJson() const;
  static WebhookDelivery FromJson(const base::Json& j);
  friend bool operator==(const WebhookDelivery&, const WebhookDelivery&) = default;
};

struct WebhookPayload {
  WebhookEvent Event;
  base::Time Timestamp;
  base::Json Data;  // the record the event concerns, in its own JSON form

  base::Json ToJson() const;
  static WebhookPayload FromJson(const base::Json& j);
  friend bool operator==(const WebhookPayload&, const WebhookPayload&) = default;
};

void to_json(base::Json& j, const Webhook& v);
void from_json(const base::Json& j, Webhook& v);
void to_json(base::Json& j, const WebhookDelivery& v);
void from_json(const base::Json& j, WebhookDelivery& v);
void to_json(base::Json& j, const WebhookPayload& v);
void from_json(const base::Json& j, WebhookPayload& v);

}  // namespace torvane::models
