#include "web/toasts.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "http/router.h"
#include "web/format.h"

namespace torvane::web {

namespace {

// Every message the console's actions write with no part of their own.
constexpr std::string_view kFixed[] = {
    "A filter needs a source IP",
    "Attack dismissed",
    "Attack not found",
    "BGP not enabled",
    "Blocked top source IPs",
    "Configuration saved",
    "Entry deleted, but the running whitelist was not reloaded",
    "Entry saved, but the running whitelist was not reloaded",
    "Failed to add FlowSpec",
    "Failed to add blackhole",
    "Failed to block source IPs",
    "Failed to create mitigation",
    "Failed to delete",
    "Failed to delete entry",
    "Failed to delete key",
    "Failed to delete prefix",
    "Failed to delete profile",
    "Failed to delete rule",
    "Failed to delete webhook",
    "Failed to dismiss attack",
    "Failed to fetch URL",
    "Failed to generate key",
    "Failed to hash key",
    "Failed to read config",
    "Failed to remove mitigation",
    "Failed to revoke key",
    "Failed to save",
    "Failed to save entry",
    "Failed to save key",
    "Failed to save prefix",
    "Failed to save profile",
    "Failed to save rule",
    "Failed to save webhook",
    "Failed to update",
    "Failed to update prefix",
    "Failed to update profile",
    "Failed to update rule",
    "Failed to update webhook",
    "Failed to withdraw",
    "Failed to write file",
    "IP and service type required",
    "IP required",
    "Import refused: only http and https URLs of public addresses are fetched",
    "Invalid CIDR",
    "Invalid CIDR format",
    "Invalid CSRF token",
    "Invalid IP",
    "Invalid IP or CIDR prefix",
    "Invalid action",
    "Invalid prefix",
    "Invalid protection mode",
    "Invalid protocol",
    "Invalid webhook URL",
    "Key deleted",
    "Key not found",
    "Key revoked",
    "Mitigation engine not available",
    "Mitigation failed",
    "Network prefix added",
    "No config file path",
    "No source IPs to block",
    "Not found",
    "Path belongs to a mitigation: remove the mitigation instead",
    "Path withdrawn",
    "Permission denied",
    "Prefix already exists",
    "Prefix and Customer ID are required",
    "Prefix deleted",
    "Prefix not found",
    "Prefix updated",
    "Profile deleted",
    "Profile not found",
    "Profile updated",
    "Protected prefix added",
    "Protected prefix removed",
    "Protected prefix updated",
    "Rule action required",
    "Rule name required",
    "Rule not found",
    "Service profile added",
    "Source IP is whitelisted",
    "Target IP is required",
    "Target IP required",
    "Target already has an active mitigation",
    "Target is not a unicast address",
    "Target is outside the own network",
    "Test delivery failed: no answer from the receiver",
    "URL is required",
    "Webhook URL is required",
    "Webhook not found",
    "Webhook updated",
    "Webhooks are not enabled",
};

bool toastKind(std::string_view key) { return key == "error" || key == "success"; }

// Opaque codes start with a character no fixed message starts with.
constexpr char kOpaqueMark = '~';

// A text kept for its reader, cut to kMaxMessageBytes: messages repeat what
// a form carried, and a form may carry megabytes.
std::string clipped(std::string_view text) {
  if (text.size() <= Toasts::kMaxMessageBytes) return std::string(text);
  size_t n = Toasts::kMaxMessageBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 character
  return std::string(text.substr(0, n)) + "...";
}

}  // namespace

bool Toasts::IsFixed(std::string_view text) {
  return std::find(std::begin(kFixed), std::end(kFixed), text) != std::end(kFixed);
}

std::string Toasts::sign(std::string_view kind, std::string_view text, std::string_view sessionToken) const {
  std::string payload = "toast|" + std::string(sessionToken) + "|" + std::string(kind) + "|" + std::string(text);
  const crypto::Digest mac = crypto::HMACSHA256(key_, payload);
  return kOpaqueMark + base::HexEncode(std::span<const uint8_t>(mac.data(), 16));
}

std::string Toasts::CodeLocation(std::string_view location, std::string_view sessionToken) {
  size_t q = location.find('?');
  if (q == std::string_view::npos) return std::string(location);
  std::string out(location.substr(0, q + 1));
  std::string_view query = location.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto pairs = http::ParseQuery(part);
    if (!first) out += '&';
    first = false;
    if (pairs.size() == 1 && toastKind(pairs[0].first) && !IsFixed(pairs[0].second)) {
      const std::string& kind = pairs[0].first;
      const std::string text = clipped(pairs[0].second);
      // Without a session nobody could read the message back.
      std::string code = sessionToken.empty() ? std::string(1, kOpaqueMark) : sign(kind, text, sessionToken);
      if (!sessionToken.empty()) {
        base::MutexLock lock(&mu_);
        if (messages_.emplace(code, Message{kind, text}).second) {
          order_.push_back(code);
          while (order_.size() > kMaxMessages) {
            messages_.erase(order_.front());
            order_.pop_front();
          }
        }
      }
      out += kind + "=" + QueryEscape(code);
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> Toasts::TextOf(std::string_view kind, std::string_view code, std::string_view sessionToken) {
  if (!toastKind(kind) || code.empty()) return std::nullopt;
  if (code.front() != kOpaqueMark) {
    if (IsFixed(code)) return std::string(code);
    return std::nullopt;
  }
  std::string text;
  {
    base::MutexLock lock(&mu_);
    auto it = messages_.find(std::string(code));
    if (it == messages_.end() || it->second.kind != kind) return std::nullopt;
    text = it->second.text;
  }
  // Made for this session, or shown to nobody.
  const std::string expected = sign(kind, text, sessionToken);
  if (sessionToken.empty() || !crypto::EqualBytes(expected, code)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace torvane::web
