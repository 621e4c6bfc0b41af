// The city and ASN databases (MaxMind DB format), opened memory-mapped:
// tree walks that name an address's record by its offset in the database's
// data section, and decodes of the records so named.
//
// Who may call what: a walk or a decode runs under the reader's lock held
// shared (Mu(), taken with base::ReaderMutexLock) after OpenLocked said the
// databases are still open; the caller may hold it across a run of walks and
// decodes. Close takes it exclusive, so it waits for the runs in progress
// and every run after it finds the databases closed. A record that does not
// decode answers empty texts and zeros; nothing here throws after opening.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "log/logger.h"

struct MMDB_s;

namespace torvane::geoip {

// Where a node looks for its databases, in this order (a relative path is
// read from the working directory). The first file that exists is opened;
// the console names these paths when there is none.
inline constexpr std::array<const char*, 3> kCityDatabasePaths = {
    "data/geoip.mmdb", "/var/lib/varnholt-edge/geoip.mmdb", "/usr/share/GeoIP/dbip-city-lite.mmdb"};
inline constexpr std::array<const char*, 3> kASNDatabasePaths = {"data/asn.mmdb", "/var/lib/varnholt-edge/asn.mmdb",
                                                                 "/usr/share/GeoIP/dbip-asn-lite.mmdb"};

// 16-byte address; IPv4 in its mapped form.
using AddrKey = std::array<uint8_t, 16>;

// A decoded city record.
struct Place {
  std::string CountryCode;
  std::string CountryName;
  std::string City;
  double Latitude = 0;
  double Longitude = 0;
};

// A decoded AS record.
struct ASRecord {
  uint32_t ASN = 0;
  std::string Org;
};

// What the tree walks of one address found: its records' offsets.
struct WalkResult {
  bool cityOK = false;  // the city walk succeeded
  bool cityFound = false;
  bool asFound = false;
  uint32_t cityOff = 0;
  uint32_t asOff = 0;
};

class Reader {
 public:
  // Opens the city database (required; failure throws "open city db: ...")
  // and, when asnPath is not empty, the ASN database (failure is logged and
  // the reader has no ASN database).
  Reader(const std::string& cityPath, const std::string& asnPath, const logging::Logger& logger);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Closes both databases; later runs find them closed.
  void Close() ABSL_LOCKS_EXCLUDED(dbMu_);
  bool HasASNDatabase() const ABSL_LOCKS_EXCLUDED(dbMu_);

  // Held shared by a run of walks and decodes.
  base::Mutex& Mu() const ABSL_LOCK_RETURNED(dbMu_) { return dbMu_; }
  bool OpenLocked() const ABSL_SHARED_LOCKS_REQUIRED(dbMu_) { return !closed_; }

  // One walk per database; asOnly walks the ASN database alone. IPv4 in
  // host byte order; the 16-byte form is walked as IPv6.
  WalkResult WalkLocked(uint32_t v4, bool asOnly) const ABSL_SHARED_LOCKS_REQUIRED(dbMu_);
  WalkResult WalkLocked(const AddrKey& key, bool asOnly) const ABSL_SHARED_LOCKS_REQUIRED(dbMu_);
  // The records at offsets a walk found.
  Place DecodePlaceLocked(uint32_t offset) const ABSL_SHARED_LOCKS_REQUIRED(dbMu_);
  ASRecord DecodeASLocked(uint32_t offset) const ABSL_SHARED_LOCKS_REQUIRED(dbMu_);

 private:
  template <typename Key>
  WalkResult walkLocked(const Key& key, bool asOnly) const ABSL_SHARED_LOCKS_REQUIRED(dbMu_);

  mutable base::Mutex dbMu_;
  std::unique_ptr<MMDB_s> cityDB_ ABSL_GUARDED_BY(dbMu_);
  std::unique_ptr<MMDB_s> asnDB_ ABSL_GUARDED_BY(dbMu_);
  bool closed_ ABSL_GUARDED_BY(dbMu_) = false;
};

}  // namespace torvane::geoip
