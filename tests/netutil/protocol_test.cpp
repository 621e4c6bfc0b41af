#include "netutil/protocol.h"

#include <gtest/gtest.h>

using namespace torvane::netutil;

namespace {

TEST(ProtocolName, NumbersToNames) {
  struct Case {
    uint8_t protocol;
    const char* name;
    const char* group;
  } cases[] = {
      {0, "0", "Other"},   {1, "ICMP", "ICMP"},     {2, "IGMP", "Other"},   {6, "TCP", "TCP"},
      {17, "UDP", "UDP"},  {41, "41", "Other"},     {47, "GRE", "Other"},   {50, "ESP", "Other"},
      {51, "AH", "Other"}, {58, "ICMPv6", "Other"}, {132, "SCTP", "Other"}, {255, "255", "Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtocolName(c.protocol), c.name) << int(c.protocol);
    EXPECT_EQ(ProtocolGroup(c.protocol), c.group) << int(c.protocol);
  }
}

}  // namespace
