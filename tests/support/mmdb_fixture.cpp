#include "mmdb_fixture.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace torvane::testing {
namespace {

// Reads a JSON list of {"network": ..., "data": {...}} and writes the tree.
// Numbers under "latitude"/"longitude" are doubles and the AS number is a
// uint32; everything else is a map or a UTF-8 string.
constexpr const char* kWriterScript = R"PERL(
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;
use JSON::PP;

my ($type, $in, $out) = @ARGV;
my %types = (
  country => 'map', city => 'map', location => 'map', names => 'map',
  iso_code => 'utf8_string', en => 'utf8_string',
  latitude => 'double', longitude => 'double',
  autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string',
);
open(my $ifh, '<:raw', $in) or die "open $in: $!";
local $/;
my $records = JSON::PP->new->utf8->decode(<$ifh>);
close($ifh);
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 6,
  record_size => 28,
  database_type => $type,
  languages => ['en'],
  description => { en => 'test fixture' },
  remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{$_[0]} // 'utf8_string' },
);
for my $r (@$records) {
  $tree->insert_network($r->{network}, $r->{data});
}
open(my $ofh, '>:raw', $out) or die "open $out: $!";
$tree->write_tree($ofh);
close($ofh) or die "close $out: $!";
)PERL";

std::string runCapture(const std::string& cmd, int& status) {
  std::string output;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run: " + cmd);
  std::array<char, 512> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
  status = ::pclose(p);
  return output;
}

void writeMmdb(const std::string& path, const std::string& dbType, const nlohmann::json& records) {
  const std::string script = path + ".writer.pl";
  const std::string input = path + ".records.json";
  {
    std::ofstream s(script, std::ios::binary);
    s << kWriterScript;
    std::ofstream j(input, std::ios::binary);
    j << records.dump();
    if (!s || !j) throw std::runtime_error("cannot write mmdb writer inputs next to " + path);
  }
  int status = 0;
  // The paths come from the test's own temp dir; quote them all the same.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string out =
      runCapture("perl " + quote(script) + " " + quote(dbType) + " " + quote(input) + " " + quote(path), status);
  std::filesystem::remove(script);
  std::filesystem::remove(input);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("writing the mmdb fixture failed (needs perl and libmaxmind-db-writer-perl): " + out);
  }
}

}  // namespace

void WriteCityMmdb(const std::string& path, const std::vector<MmdbCityRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records) {
    nlohmann::json data = nlohmann::json::object();
    if (!r.countryCode.empty() || !r.countryName.empty()) {
      nlohmann::json country = nlohmann::json::object();
      if (!r.countryCode.empty()) country["iso_code"] = r.countryCode;
      if (!r.countryName.empty()) country["names"] = {{"en", r.countryName}};
      data["country"] = country;
    }
    if (!r.city.empty()) data["city"] = {{"names", {{"en", r.city}}}};
    if (r.latitude || r.longitude) {
      data["location"] = {{"latitude", r.latitude.value_or(0.0)}, {"longitude", r.longitude.value_or(0.0)}};
    }
    list.push_back({{"network", r.network}, {"data", data}});
  }
  writeMmdb(path, "Test-City", list);
}

void WriteASNMmdb(const std::string& path, const std::vector<MmdbASNRecord>& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : records) {
    list.push_back({{"network", r.network},
                    {"data", {{"autonomous_system_number", r.asn}, {"autonomous_system_organization", r.org}}}});
  }
  writeMmdb(path, "Test-ASN", list);
}

}  // namespace torvane::testing
