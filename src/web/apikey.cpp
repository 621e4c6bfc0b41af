#include "web/apikey.h"

#include "base/encoding.h"
#include "base/error.h"
#include "storage/users_db.h"

namespace torvane::web {

GeneratedAPIKey generateAPIKey() {
  std::string raw;
  try {
    do {
      raw = base::RandomBytes(kAPIKeyRawBytes);
    } while (raw.find('\0') != std::string::npos);
  } catch (const std::exception& e) {
    throw base::Error::Wrap("failed to generate random bytes", e);
  }
  return {std::string(kAPIKeyPrefix) + base::HexEncode(raw), raw};
}

std::string generateKeyID() { return base::HexEncode(base::RandomBytes(16)); }

std::string APIKeyLookupPrefix(std::string_view key) {
  return std::string(key.substr(0, std::min(key.size(), kAPIKeyLookupLength)));
}

std::string HashAPIKeyBytes(const std::string& raw) { return storage::UserDBStore::HashPassword(raw); }

bool CheckAPIKeyBytes(const std::string& raw, const std::string& hash) {
  return storage::UserDBStore::CheckPassword(raw, hash);
}

}  // namespace torvane::web
