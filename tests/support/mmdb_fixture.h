// Small MaxMind-format city and ASN databases written at test time with
// Debian's MaxMind::DB::Writer Perl module. Reserved ranges (the
// documentation networks among them) are kept, so tests can use
// 192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24 and 2001:db8::/32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvane::testing {

struct MmdbCityRecord {
  std::string network;             // CIDR text, IPv4 or IPv6
  std::string countryCode;         // left out of the record when empty
  std::string countryName;         // English name; left out when empty
  std::string city;                // English city name; the city map is left out when empty
  std::optional<double> latitude;  // the location map is written when either is set
  std::optional<double> longitude;
};

struct MmdbASNRecord {
  std::string network;
  uint32_t asn = 0;
  std::string org;
};

// Write a city or ASN database at `path`. Throws std::runtime_error with
// the writer's output when perl or the module is missing or the write fails.
void WriteCityMmdb(const std::string& path, const std::vector<MmdbCityRecord>& records);
void WriteASNMmdb(const std::string& path, const std::vector<MmdbASNRecord>& records);

}  // namespace torvane::testing
