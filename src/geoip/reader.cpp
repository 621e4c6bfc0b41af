/*
 * Turns addresses into record offsets and record offsets into decoded values, over one or two
 * MaxMind DB files mapped into memory. A walk builds a socket address from the key, asks
 * libmaxminddb for it and keeps just the offset of the record; a decode later starts from that
 * offset alone, so a caller can walk many addresses and decode a shared record once. Walks and
 * decodes use the database handles without looking at closed_, so the caller has to hold the lock
 * shared and have checked OpenLocked within the same hold.
 */
#include "geoip/reader.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/error.h"

namespace torvane::geoip {

namespace {

// The library's text points into the mapped file and has no terminating zero, so it is copied by
// its length; the copy stays valid after Close unmaps the file.
std::string stringAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data ||
      data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return {};
  }
  return std::string(data.utf8_string, data.data_size);
}

// Both float widths are taken. A missing value and one of another type give 0, which a caller
// cannot tell from a real coordinate of 0.
double doubleAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_DOUBLE:
      return data.double_value;
    case MMDB_DATA_TYPE_FLOAT:
      return data.float_value;
    default:
      return 0;
  }
}

// Accepts the integer widths up to 64 bits, since the type is whatever the file stored. A negative
// int32 becomes 0 rather than wrapping: -1 would otherwise turn into 18446744073709551615.
uint64_t uintAt(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  if (MMDB_aget_value(entry, &data, path) != MMDB_SUCCESS || !data.has_data) return 0;
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      return data.uint64;
    case MMDB_DATA_TYPE_INT32:
      return data.int32 < 0 ? 0 : static_cast<uint64_t>(data.int32);
    default:
      return 0;
  }
}

bool hasValue(MMDB_entry_s* entry, const char* const* path) {
  MMDB_entry_data_s data{};
  return MMDB_aget_value(entry, &data, path) == MMDB_SUCCESS && data.has_data;
}

// Looks an address up; nullopt on a lookup error. A result whose
// found_entry is false is an address the database does not hold.
std::optional<MMDB_lookup_result_s> lookupIn(MMDB_s* db, const sockaddr* sa) {
  int mmdbError = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, sa, &mmdbError);
  if (mmdbError != MMDB_SUCCESS) return std::nullopt;
  return r;
}

// The two key forms of the tracker's cache: IPv4 in host byte order, and
// the 16-byte form of every other IPv6 address.
std::optional<MMDB_lookup_result_s> lookupKey(MMDB_s* db, uint32_t v4) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(v4);
  return lookupIn(db, reinterpret_cast<const sockaddr*>(&sa));
}

// Walking an IPv6 key in a database that holds an IPv4 tree alone is an error in libmaxminddb, so
// it comes back as nullopt, not as an address that was not found.
std::optional<MMDB_lookup_result_s> lookupKey(MMDB_s* db, const AddrKey& key) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(sa.sin6_addr.s6_addr, key.data(), 16);
  return lookupIn(db, reinterpret_cast<const sockaddr*>(&sa));
}

}  // namespace

Reader::Reader(const std::string& cityPath, const std::string& asnPath, const logging::Logger& logger) {
  auto city = std::make_unique<MMDB_s>();
  int rc = MMDB_open(cityPath.c_str(), MMDB_MODE_MMAP, city.get());
  if (rc != MMDB_SUCCESS) {
    std::string cause = MMDB_strerror(rc);
    // errno says something about this call just for an I/O error; for a damaged file it could be
    // left over from an earlier call.
    if (rc == MMDB_IO_ERROR && errno != 0) cause += ": " + base::ErrnoText(errno);
    throw base::Error::Wrap("open city db", base::Error(cause));
  }
  // The handle becomes a member after a successful open, so Close never passes MMDB_close a handle
  // that failed to open.
  cityDB_ = std::move(city);
  if (!asnPath.empty()) {
    auto asn = std::make_unique<MMDB_s>();
    rc = MMDB_open(asnPath.c_str(), MMDB_MODE_MMAP, asn.get());
    if (rc != MMDB_SUCCESS) {
      logger.Warn("Failed to open ASN database, ASN lookups disabled", {logging::Err(MMDB_strerror(rc))});
    } else {
      asnDB_ = std::move(asn);
    }
  }
}

Reader::~Reader() { Close(); }

// A second call, such as the destructor's after an explicit Close, returns at closed_ and does not
// unmap twice. The pointers stay set, so a non-null handle does not mean an open database.
void Reader::Close() {
  base::MutexLock lock(&dbMu_);
  if (closed_) return;
  closed_ = true;
  if (cityDB_) MMDB_close(cityDB_.get());
  if (asnDB_) MMDB_close(asnDB_.get());
}

bool Reader::HasASNDatabase() const {
  base::ReaderMutexLock lock(&dbMu_);
  return asnDB_ != nullptr && !closed_;
}

// cityOK tells a failed city walk from an address the database lacks; for the AS both cases leave
// asFound false. With asOnly set cityOK is false too, although nothing failed.
template <typename Key>
WalkResult Reader::walkLocked(const Key& key, bool asOnly) const {
  WalkResult w;
  if (!asOnly) {
    if (auto r = lookupKey(cityDB_.get(), key)) {
      w.cityOK = true;
      w.cityFound = r->found_entry;
      w.cityOff = r->entry.offset;
    }
  }
  if (asnDB_) {
    if (auto r = lookupKey(asnDB_.get(), key); r && r->found_entry) {
      w.asFound = true;
      w.asOff = r->entry.offset;
    }
  }
  return w;
}

WalkResult Reader::WalkLocked(uint32_t v4, bool asOnly) const { return walkLocked(v4, asOnly); }
WalkResult Reader::WalkLocked(const AddrKey& key, bool asOnly) const { return walkLocked(key, asOnly); }

// The offset has to come from a walk of the city database, as an AS offset would name unrelated
// data here. Each path ends in nullptr because MMDB_aget_value reads keys until it meets one.
Place Reader::DecodePlaceLocked(uint32_t offset) const {
  static const char* const kCode[] = {"country", "iso_code", nullptr};
  static const char* const kCountry[] = {"country", "names", "en", nullptr};
  static const char* const kCityNames[] = {"city", "names", nullptr};
  static const char* const kCity[] = {"city", "names", "en", nullptr};
  static const char* const kLat[] = {"location", "latitude", nullptr};
  static const char* const kLon[] = {"location", "longitude", nullptr};
  MMDB_entry_s entry{cityDB_.get(), offset};
  Place p;
  p.CountryCode = stringAt(&entry, kCode);
  p.CountryName = stringAt(&entry, kCountry);
  p.Latitude = doubleAt(&entry, kLat);
  p.Longitude = doubleAt(&entry, kLon);
  if (hasValue(&entry, kCityNames)) p.City = stringAt(&entry, kCity);
  return p;
}

ASRecord Reader::DecodeASLocked(uint32_t offset) const {
  static const char* const kNumber[] = {"autonomous_system_number", nullptr};
  static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
  MMDB_entry_s entry{asnDB_.get(), offset};
  return ASRecord{static_cast<uint32_t>(uintAt(&entry, kNumber)), stringAt(&entry, kOrg)};
}

}  // namespace torvane::geoip
