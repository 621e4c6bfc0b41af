/*
 * Builds the view of the configuration that a screen may show and reads an edited view back. Both
 * directions walk the same list of URL settings and reach the members through the schema table, so
 * a setting added to that list is redacted on the way out and restored on the way in. The other
 * secrets are only masked here; putting a stored one back is left to the caller.
 */
#include "config/masking.h"

#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/url.h"
#include "config/schema.h"

namespace torvane::config {
namespace {

// The settings that hold URLs with possible credentials, as file keys.
constexpr std::pair<std::string_view, std::string_view> kURLSettings[] = {
    {"edge", "public_addr"},
    {"signatures", "ai_base_url"},
};

// A key renamed in the schema table must be renamed in kURLSettings too, or the throw below ends
// both Masked and UnmaskURLs.
const schema::Field& fieldOf(std::string_view section, std::string_view key) {
  for (const auto& f : schema::Fields())
    if (f.section == section && f.key == key) return f;
  throw base::Error("no configuration key " + std::string(section) + "." + std::string(key));
}

}  // namespace

Config Masked(const Config& cfg) {
  Config copy = cfg;
  for (std::string* secret :
       {&copy.Redis.Password, &copy.Peer.SharedKey, &copy.Mesh.EncryptionKey, &copy.Signatures.AIAPIKey}) {
    if (!secret->empty()) *secret = kSecretMask;
  }
  copy.Redis.EncryptedPassword.clear();
  for (const auto& [section, key] : kURLSettings) {
    // The reference points into copy, so the redaction below leaves cfg as it was.
    std::string& url = fieldOf(section, key).Get<std::string>(copy);
    url = base::RedactURL(url);
  }
  return copy;
}

std::vector<std::string> UnmaskURLs(Config& posted, const Config& running, SettingName name) {
  std::vector<std::string> problems;
  for (const auto& [section, key] : kURLSettings) {
    const schema::Field& f = fieldOf(section, key);
    std::string& url = f.Get<std::string>(posted);
    if (auto read = base::UnmaskURL(url, f.Get<std::string>(running))) {
      url = std::move(*read);
      continue;
    }
    const std::string setting =
        name == SettingName::Member ? std::string(f.member) : std::string(section) + "." + std::string(key);
    problems.push_back(setting +
                       ": the masked user-info and query values must be entered again when the address changes");
  }
  return problems;
}

}  // namespace torvane::config
