#include "web/geoip_note.h"

#include <span>

#include "geoip/geoip.h"

namespace torvane::web {

namespace {

base::Json noteOf(const char* purpose, std::span<const char* const> paths) {
  base::Json list = base::Json::array();
  for (const char* p : paths) list.push_back(p);
  return {{"Purpose", purpose}, {"Paths", std::move(list)}};
}

}  // namespace

base::Json NoCityDatabaseView() {
  return noteOf("Countries and the traffic map come from a city database.", geoip::kCityDatabasePaths);
}

base::Json NoASNDatabaseView() {
  return noteOf("AS numbers and names come from an ASN database (or from the exporter's records).",
                geoip::kASNDatabasePaths);
}

}  // namespace torvane::web
