#include "web/form.h"

#include <gtest/gtest.h>

#include <limits>

namespace torvane::web {
namespace {

using Opt = std::optional<std::string>;

TEST(FormTest, ParseKeepsOrderAndRepeatedFields) {
  auto f = FormValues::Parse("a=1&network_prefixes%5B%5D=10.0.0.0%2F8&b=x+y&network_prefixes%5B%5D=&a=2");
  EXPECT_EQ(f.Get("a"), "1");
  EXPECT_EQ(f.Get("b"), "x y");
  EXPECT_EQ(f.All("network_prefixes[]"), (std::vector<std::string>{"10.0.0.0/8", ""}));
  EXPECT_FALSE(f.Get("missing").has_value());
  EXPECT_TRUE(f.All("missing").empty());
}

TEST(FormTest, SplitAndTrim) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"a", {"a"}},
      {" 10.0.0.1 ,10.0.0.2,\t10.0.0.3 ", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {"a,,b,", {"a", "b"}},
      {"a b, c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAndTrim(c.in), c.want) << "[" << c.in << "]";
}

TEST(FormTest, TextSecretAndCheckbox) {
  EXPECT_EQ(ReadText(Opt("x")), "x");
  EXPECT_FALSE(ReadText(Opt("")));
  EXPECT_FALSE(ReadText(std::nullopt));
  EXPECT_EQ(ReadText(Opt(" ")), " ");  // taken as posted

  EXPECT_EQ(ReadSecret(Opt("s3cret")), "s3cret");
  EXPECT_FALSE(ReadSecret(Opt(kSecretMask)));
  EXPECT_FALSE(ReadSecret(Opt("")));
  EXPECT_EQ(ReadSecret(Opt("*******")), "*******");  // seven stars is a password

  EXPECT_TRUE(ReadCheckbox(Opt("on")));
  for (const char* v : {"", "true", "ON", "1", "off"}) EXPECT_FALSE(ReadCheckbox(Opt(v))) << v;
  EXPECT_FALSE(ReadCheckbox(std::nullopt));
}

TEST(FormTest, IntegerReadsFromTheStart) {
  struct Case {
    Opt in;
    std::optional<int64_t> want;
  } cases[] = {
      {"8080", 8080},
      {"  42", 42},
      {"+7", 7},
      {"-5", -5},
      {"12abc", 12},
      {"3.9", 3},
      {"0", 0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"- 5", std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadInteger(c.in), c.want) << c.in.value_or("<absent>");
}

TEST(FormTest, UnsignedHasNoSign) {
  EXPECT_EQ(ReadUnsigned(Opt(" 18446744073709551615x")), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(ReadUnsigned(Opt("18446744073709551616")));
  EXPECT_FALSE(ReadUnsigned(Opt("+1")));
  EXPECT_FALSE(ReadUnsigned(Opt("-1")));
  EXPECT_EQ(ReadUnsigned(Opt("100000000")), 100000000u);
}

TEST(FormTest, NumberReadsTheLongestLeadingNumber) {
  struct Case {
    Opt in;
    std::optional<double> want;
  } cases[] = {
      {"4.5", 4.5},
      {" -33.8688", -33.8688},
      {"+1", 1},
      {"1e3", 1000},
      {"1e", 1},  // an exponent without digits is not part of the number
      {"2.5kg", 2.5},
      {".5", 0.5},
      {"5.", 5},
      {"", std::nullopt},
      {".", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},  // not finite
  };
  for (const auto& c : cases) EXPECT_EQ(ReadNumber(c.in), c.want) << c.in.value_or("<absent>");
}

TEST(FormTest, Lists) {
  EXPECT_TRUE(ReadList(std::nullopt).empty());
  EXPECT_TRUE(ReadList(Opt("")).empty());
  EXPECT_EQ(ReadList(Opt("a, b")), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(ReadUint32List(Opt("522, x, 7")), (std::vector<uint32_t>{522, 7}));
  EXPECT_EQ(ReadUint32List(Opt("4294967295,4294967296, 9abc")), (std::vector<uint32_t>{4294967295u, 9}));
  EXPECT_TRUE(ReadUint32List(Opt("x,y")).empty());
}

TEST(FormTest, StrictWizardNumbers) {
  EXPECT_EQ(ParseUint32Digits("65001"), 65001u);
  EXPECT_EQ(ParseUint32Digits("4294967295"), 4294967295u);
  for (const char* bad : {"", "4294967296", "+1", "-1", "1a", " 1", "abc"}) EXPECT_FALSE(ParseUint32Digits(bad)) << bad;

  EXPECT_EQ(ParseInt64Text("2"), 2);
  EXPECT_EQ(ParseInt64Text("+3"), 3);
  EXPECT_EQ(ParseInt64Text("-3"), -3);
  for (const char* bad : {"", "+", "3s", " 3", "1.5", "99999999999999999999"}) EXPECT_FALSE(ParseInt64Text(bad)) << bad;
}

}  // namespace
}  // namespace torvane::web
