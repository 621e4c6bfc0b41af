#include "netutil/classify.h"

#include <gtest/gtest.h>

#include <unordered_map>

using namespace torvane::netutil;

namespace {

TEST(ClassifyPort, Table) {
  struct Case {
    uint16_t port;
    const char* want;
  } cases[] = {
      {80, "Web"},      {8443, "Web"},    {53, "DNS"},        {5353, "DNS"},       {27015, "Gaming"},
      {7042, "Gaming"}, {2302, "Gaming"}, {554, "Streaming"}, {1935, "Streaming"}, {5061, "VoIP"},
      {110, "Mail"},    {993, "Mail"},    {22, "SSH"},        {2222, "SSH"},       {6379, "Database"},
      {51820, "VPN"},   {500, "VPN"},     {0, "Other"},       {12345, "Other"},    {65535, "Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyPort(c.port, 6), c.want) << c.port;
    EXPECT_EQ(ClassifyPort(c.port, 17), c.want) << c.port;  // the protocol plays no part
  }
  int listed = 0;
  for (uint32_t p = 0; p <= 65535; ++p) listed += ClassifyPortView(static_cast<uint16_t>(p)) != "Other";
  EXPECT_EQ(listed, 47);
}

TEST(AllTrafficClasses, DisplayOrder) {
  EXPECT_EQ(AllTrafficClasses(), (std::vector<TrafficClass>{"Web", "DNS", "Gaming", "Streaming", "VoIP", "Mail", "SSH",
                                                            "Database", "VPN", "Other"}));
}

TEST(ClassifyDistribution, Percentages) {
  std::map<uint16_t, uint64_t> counts{{443, 30}, {53, 10}, {12345, 60}};
  EXPECT_EQ(ClassifyDistribution(counts), (std::map<TrafficClass, double>{{"Web", 30}, {"DNS", 10}, {"Other", 60}}));

  // Ports of one class add up; a class whose ports all count 0 is present with 0.
  std::unordered_map<uint16_t, uint64_t> mixed{{80, 1}, {443, 2}, {8080, 1}, {22, 0}};
  auto got = ClassifyDistribution(mixed);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got["Web"], 100);
  EXPECT_EQ(got.count("SSH"), 1u);
  EXPECT_EQ(got["SSH"], 0);

  std::map<uint16_t, uint64_t> thirds{{80, 1}, {53, 1}, {22, 1}};
  double sum = 0;
  for (const auto& [cls, pct] : ClassifyDistribution(thirds)) sum += pct;
  EXPECT_NEAR(sum, 100, 1e-9);

  EXPECT_TRUE(ClassifyDistribution(std::map<uint16_t, uint64_t>{{12345, 0}}).empty());
  EXPECT_TRUE(ClassifyDistribution(std::map<uint16_t, uint64_t>{}).empty());
}

}  // namespace
