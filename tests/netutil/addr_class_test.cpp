#include "netutil/addr_class.h"

#include <gtest/gtest.h>

namespace torvane::netutil {
namespace {

TEST(AddrClass, EverySpecialRangeAndItsNeighbours) {
  struct Case {
    const char* addr;
    AddrClass want;
  };
  const Case cases[] = {
      {"0.0.0.0", AddrClass::Unspecified},
      {"0.1.2.3", AddrClass::ThisNetwork},
      {"10.255.255.255", AddrClass::Private},
      {"11.0.0.0", AddrClass::PublicUnicast},
      {"100.63.255.255", AddrClass::PublicUnicast},
      {"100.64.0.0", AddrClass::SharedAddress},
      {"100.127.255.255", AddrClass::SharedAddress},
      {"100.128.0.0", AddrClass::PublicUnicast},
      {"127.0.0.1", AddrClass::Loopback},
      {"127.200.3.4", AddrClass::Loopback},
      {"169.254.169.254", AddrClass::LinkLocal},
      {"172.16.0.1", AddrClass::Private},
      {"172.31.255.255", AddrClass::Private},
      {"172.32.0.0", AddrClass::PublicUnicast},
      {"192.0.0.8", AddrClass::ProtocolAssignments},
      {"192.0.1.0", AddrClass::PublicUnicast},
      {"192.0.2.1", AddrClass::PublicUnicast},
      {"192.168.1.1", AddrClass::Private},
      {"198.17.255.255", AddrClass::PublicUnicast},
      {"198.18.0.1", AddrClass::Benchmarking},
      {"198.19.255.255", AddrClass::Benchmarking},
      {"198.20.0.0", AddrClass::PublicUnicast},
      {"224.0.0.1", AddrClass::Multicast},
      {"239.255.255.255", AddrClass::Multicast},
      {"240.0.0.1", AddrClass::Reserved},
      {"255.255.255.254", AddrClass::Reserved},
      {"255.255.255.255", AddrClass::Broadcast},
      {"8.8.8.8", AddrClass::PublicUnicast},
      {"::", AddrClass::Unspecified},
      {"::1", AddrClass::Loopback},
      {"::127.0.0.1", AddrClass::EmbeddedIPv4},
      {"::10.0.0.1", AddrClass::EmbeddedIPv4},
      {"::ffff:127.0.0.1", AddrClass::Loopback},
      {"::ffff:100.64.0.1", AddrClass::SharedAddress},
      {"::ffff:8.8.8.8", AddrClass::PublicUnicast},
      // IPv4-translated (stateless translation): whatever the IPv4 host is.
      {"::ffff:0:a9fe:a9fe", AddrClass::EmbeddedIPv4},
      {"::ffff:0:0.0.0.0", AddrClass::EmbeddedIPv4},
      {"::ffff:0:e000:1", AddrClass::EmbeddedIPv4},
      {"::ffff:0:ffff:ffff", AddrClass::EmbeddedIPv4},
      {"::ffff:0:808:808", AddrClass::EmbeddedIPv4},
      {"::fffe:ffff:ffff:ffff", AddrClass::PublicUnicast},
      {"::ffff:1:0:0", AddrClass::PublicUnicast},
      {"64:ff9b::7f00:1", AddrClass::EmbeddedIPv4},
      {"64:ff9b::a9fe:a9fe", AddrClass::EmbeddedIPv4},
      {"64:ff9b:1::1", AddrClass::EmbeddedIPv4},
      {"64:ff9c::1", AddrClass::PublicUnicast},
      {"2002:7f00:1::1", AddrClass::EmbeddedIPv4},
      {"2003::1", AddrClass::PublicUnicast},
      {"fc00::1", AddrClass::Private},
      {"fdff::1", AddrClass::Private},
      {"fe80::1", AddrClass::LinkLocal},
      {"febf::1", AddrClass::LinkLocal},
      {"fec0::1", AddrClass::SiteLocal},
      {"feff::1", AddrClass::SiteLocal},
      {"ff02::1", AddrClass::Multicast},
      {"2001:db8::1", AddrClass::PublicUnicast},
      {"2a00:1450::1", AddrClass::PublicUnicast},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(static_cast<int>(ClassifyAddr(*a)), static_cast<int>(c.want)) << c.addr;
    EXPECT_EQ(IsPublicUnicast(*a), c.want == AddrClass::PublicUnicast) << c.addr;
    if (a->Is4()) {
      EXPECT_EQ(static_cast<int>(ClassifyIPv4(a->V4())), static_cast<int>(c.want)) << c.addr;
    }
  }
  EXPECT_TRUE(IsLoopbackText("127.0.0.9"));
  EXPECT_FALSE(IsLoopbackText("localhost"));
}

// Each range's first and last address fall into its class, or into a
// narrower range listed inside it.
TEST(AddrClass, TableRangesClassifyAsListed) {
  for (const auto& r : SpecialRanges()) {
    auto p = Prefix::MustParse(r.cidr);
    for (const Addr& a : {p.First(), p.Last()}) {
      AddrClass got = ClassifyAddr(a);
      bool inner = false;
      for (const auto& o : SpecialRanges()) {
        auto q = Prefix::MustParse(o.cidr);
        if (o.cls == got && q.Bits() > p.Bits() && q.Contains(a)) inner = true;
      }
      EXPECT_TRUE(got == r.cls || inner) << r.cidr << " at " << a.String();
    }
  }
}

}  // namespace
}  // namespace torvane::netutil
