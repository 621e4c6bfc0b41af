#include "netutil/cidr.h"

#include <gtest/gtest.h>

#include <any>

#include "base/error.h"

using namespace torvane::netutil;

namespace {

TEST(Addr, ParsesCanonicalForms) {
  struct Case {
    const char* in;
    const char* canonical;  // nullptr: does not read
    bool is4;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::ffff:10.1.2.3", "10.1.2.3", true},
      {"::FFFF:a01:203", "10.1.2.3", true},
      {"2001:DB8::A", "2001:db8::a", false},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},     // first longest run
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},           // longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"::1.2.3.4", "::102:304", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"010.1.2.3", nullptr, false},
      {"1.2.3.04", nullptr, false},
      {"192.0.2.300", nullptr, false},
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"1.2.3.", nullptr, false},
      {" 1.2.3.4", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"1:2:3:4:5:6:7:8::", nullptr, false},
      {"1:2:3:4:5:6:7::8", nullptr, false},
      {"1::2::3", nullptr, false},
      {"12345::", nullptr, false},
      {"1:2:3:4:5:6:7", nullptr, false},
      {"1:2:3:4:5:6:7:8:9", nullptr, false},
      {"1:2:3:4:5:1.2.3.4", nullptr, false},
      {":1::", nullptr, false},
      {"1:", nullptr, false},
      {"x", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    if (!c.canonical) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.canonical) << c.in;
    EXPECT_EQ(a->Is4(), c.is4) << c.in;
  }
}

TEST(Addr, IntegerForms) {
  auto a = Addr::Parse("10.1.2.3");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->V4(), 0x0a010203u);
  EXPECT_EQ(Addr::FromV4(0x0a010203u), *a);
  EXPECT_EQ(Addr::FromV6(a->V6()), *a);  // the mapped form reads back as IPv4
  auto b = Addr::Parse("2001:db8::1");
  ASSERT_TRUE(b);
  EXPECT_EQ(Addr::From16(b->As16()), *b);
  EXPECT_EQ(b->As16()[0], 0x20);
  EXPECT_EQ(b->As16()[15], 0x01);
  EXPECT_LT(*a, *b);
  EXPECT_EQ(FormatIPv4(0xc0000201u), "192.0.2.1");
  EXPECT_EQ(ParseIPv4("192.0.2.1"), 0xc0000201u);
  EXPECT_FALSE(ParseIPv4("::1").has_value());
}

TEST(NormalizeIP, SortTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "010.001.002.003"},
      {"::ffff:10.1.2.3", "010.001.002.003"},
      {"192.0.2.1", "192.000.002.001"},
      {"2001:DB8::A", "2001:0db8:0000:0000:0000:0000:0000:000a"},
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
      {"not an address", "not an address"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeIP(c.in), c.want) << c.in;
}

TEST(NormalizeIP, SortTextsOrderLikeAddresses) {
  const char* ordered[] = {"1.2.3.4", "9.0.0.0", "10.0.0.0", "10.0.0.9", "10.0.0.10", "100.0.0.0", "255.0.0.1"};
  for (size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(NormalizeIP(ordered[i - 1]), NormalizeIP(ordered[i])) << ordered[i];
  }
  EXPECT_LT(NormalizeIP("2001:db8::ff"), NormalizeIP("2001:db8::100"));
}

TEST(CIDRToRange, FirstAndLast) {
  struct Case {
    const char* cidr;
    const char* first;
    const char* last;
  } cases[] = {
      {"10.0.0.0/8", "010.000.000.000", "010.255.255.255"},
      {"10.0.0.5/24", "010.000.000.000", "010.000.000.255"},
      {"192.0.2.7/32", "192.000.002.007", "192.000.002.007"},
      {"0.0.0.0/0", "000.000.000.000", "255.255.255.255"},
      {"::ffff:10.0.0.0/104", "010.000.000.000", "010.255.255.255"},
      {"2001:db8::/32", "2001:0db8:0000:0000:0000:0000:0000:0000", "2001:0db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/128", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:0db8:0000:0000:0000:0000:0000:0001"},
  };
  for (const auto& c : cases) {
    auto [first, last] = CIDRToRange(c.cidr);
    EXPECT_EQ(first, c.first) << c.cidr;
    EXPECT_EQ(last, c.last) << c.cidr;
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "2001:db8::/129", "bad/8",
                          "fe80::%eth0/64", "10.0.0.0/8/9"}) {
    try {
      CIDRToRange(bad);
      ADD_FAILURE() << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Text(), std::string("invalid CIDR address: ") + bad);
    }
  }
}

TEST(Prefix, ParseAndContain) {
  auto p = Prefix::Parse("10.1.2.3/16");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Is4());
  EXPECT_EQ(p->String(), "10.1.0.0/16");
  EXPECT_EQ(p->V4Network(), 0x0a010000u);
  EXPECT_EQ(p->V4Mask(), 0xffff0000u);
  EXPECT_TRUE(p->Contains(0x0a01ffffu));
  EXPECT_FALSE(p->Contains(0x0a020000u));
  EXPECT_EQ(Prefix::Parse("10.0.0.0/08")->Bits(), 8);  // net.ParseCIDR allows leading zeros in the length

  auto m = Prefix::Parse("::ffff:10.0.0.0/104");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Is4());
  EXPECT_EQ(m->Bits(), 8);
  EXPECT_EQ(m->Length(), 104);
  EXPECT_EQ(m->String(), "10.0.0.0/8");

  auto all6 = Prefix::Parse("::/0");
  ASSERT_TRUE(all6);
  EXPECT_FALSE(all6->Contains(*Addr::Parse("10.0.0.1")));
  EXPECT_TRUE(all6->Contains(*Addr::Parse("2001:db8::1")));
  EXPECT_FALSE(all6->Contains(0x0a000001u));

  EXPECT_EQ(Prefix::FromV4(0x0a0102ffu, 24).String(), "10.1.2.0/24");
  EXPECT_EQ(Prefix::FromV4(0, 0).V4Mask(), 0u);
  EXPECT_TRUE(Prefix::FromV4(0, 0).Contains(0xffffffffu));
}

TEST(ContainsCIDR, Families) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "2001:db8::1", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"bad", "10.0.0.1", false},
      {"10.0.0.0/8", "bad", false},
      {"10.0.0.0/8", "010.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsCIDR(c.cidr, c.ip), c.want) << c.cidr << " " << c.ip;
}

TEST(ParseIPOrCIDR, Results) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  192.0.2.1\t", "192.0.2.1/32"},    {"2001:db8::1", "2001:db8::1/128"},
      {"2001:DB8::1", "2001:DB8::1/128"},  // as typed
      {"::ffff:192.0.2.1", "192.0.2.1/32"}, {"192.0.2.0/24", "192.0.2.0/24"},
      {"10.0.0.5/24", "10.0.0.5/24"},  // host bits kept
      {" 2001:db8::/32 ", "2001:db8::/32"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIPOrCIDR(c.in), c.want) << c.in;

  try {
    ParseIPOrCIDR(" 192.0.2.300 ");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "invalid IP address: 192.0.2.300");
  }
  for (const char* bad : {"", "fe80::1%eth0"}) EXPECT_THROW(ParseIPOrCIDR(bad), base::Error) << bad;
  try {
    ParseIPOrCIDR("192.0.2.0/33");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Text(), "invalid CIDR: invalid CIDR address: 192.0.2.0/33");
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ(e.Cause()->Text(), "invalid CIDR address: 192.0.2.0/33");
  }
}

TEST(MatchLongestPrefix, MostSpecificEarliestWins) {
  std::vector<PrefixEntry<int>> entries = {
      {"10.0.0.0/8", 1}, {"10.1.0.0/16", 2},     {"10.1.0.0/16", 3},   {"0.0.0.0/0", 4},
      {"192.0.2.1", 5},  {"192.000.002.001", 6}, {"2001:db8::/32", 7}, {"::/0", 8},
  };
  struct Case {
    const char* ip;
    std::optional<int> want;
  } cases[] = {
      {"10.1.2.3", 2},    {"10.2.0.0", 1},    {"11.0.0.1", 4},        {"192.0.2.1", 5},
      {"2001:db8::1", 7}, {"2001:db9::1", 8}, {"::ffff:10.1.0.1", 2}, {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MatchLongestPrefix(c.ip, entries);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.ip;
    if (got) {
      EXPECT_EQ(got->Label, *c.want) << c.ip;
    }
  }
  EXPECT_FALSE(MatchLongestPrefix("10.1.2.3", std::vector<PrefixEntry<int>>{}).has_value());

  // A bare-address entry matches only the identical text.
  std::vector<PrefixEntry<std::string>> bare = {{"192.000.002.001", "padded"}};
  EXPECT_FALSE(MatchLongestPrefix("192.0.2.1", bare).has_value());
  std::vector<PrefixEntry<std::string>> bare6 = {{"2001:db8::/64", "net"}, {"2001:db8::5", "host"}};
  EXPECT_EQ(MatchLongestPrefix("2001:db8::5", bare6)->Label, "host");
}

}  // namespace
