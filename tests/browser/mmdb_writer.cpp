// Writes a MaxMind-format city database for a browser test's node, with the
// fixture writer the C++ tests use:
//   torvane_mmdb_writer OUT.mmdb '[{"network":"198.51.100.0/24","country_code":"FR",
//                                   "country_name":"France","latitude":48.85,"longitude":2.35}]'
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "mmdb_fixture.h"

// Converts the JSON records in the second argument and passes them to the fixture writer in one
// call, exiting 0 on success, 1 on a standard exception and 2 on a wrong argument count.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: torvane_mmdb_writer OUT.mmdb RECORDS_JSON\n";
    return 2;
  }
  try {
    std::vector<torvane::testing::MmdbCityRecord> records;
    for (const auto& r : nlohmann::json::parse(argv[2])) {
      torvane::testing::MmdbCityRecord rec;
      // A missing network throws, but the three names below default to empty.
      rec.network = r.at("network").get<std::string>();
      rec.countryCode = r.value("country_code", "");
      rec.countryName = r.value("country_name", "");
      rec.city = r.value("city", "");
      // An absent coordinate keeps the record's initial value; an explicit 0 is stored.
      if (r.contains("latitude")) rec.latitude = r["latitude"].get<double>();
      if (r.contains("longitude")) rec.longitude = r["longitude"].get<double>();
      records.push_back(std::move(rec));
    }
    // Runs after the whole loop, so one bad record means no call here.
    torvane::testing::WriteCityMmdb(argv[1], records);
  } catch (const std::exception& e) {
    std::cerr << "torvane_mmdb_writer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
