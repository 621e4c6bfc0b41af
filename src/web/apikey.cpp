#include "web/apikey.h"

#include <openssl/sha.h>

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

std::string APIKeyDigest(std::string_view key) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace torvane::web
