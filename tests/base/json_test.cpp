#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/encoding.h"
#include "base/error.h"
#include "base/text.h"
#include "wide_json.h"

TEST(Json, IntegralRealsWithoutFraction) {
  base::Json j = base::Json::object();
  j["a"] = base::Real(3.0);
  j["b"] = base::Real(0.25);
  j["c"] = base::Real(-0.0);
  j["d"] = base::RealOrZero(NAN);
  EXPECT_EQ(base::Dump(j), R"({"a":3,"b":0.25,"c":0,"d":0})");
  EXPECT_THROW(base::Real(INFINITY), base::Error);
}

TEST(Json, DecodeErrorsNameTheFieldAndTheKinds) {
  struct Case {
    std::string field, expected, got, text;
  } cases[] = {
      {"target_ip", "a string", "5", "invalid value for field target_ip: expected a string, got number"},
      {"", "an object", "[1]", "invalid value: expected an object, got array"},
      {"enabled", "true or false", "null", "invalid value for field enabled: expected true or false, got null"},
      {"x", "a number", "true", "invalid value for field x: expected a number, got bool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FieldTypeError(c.field, c.expected, base::Parse(c.got)), c.text);
  }
  try {
    base::Real(NAN);
    ADD_FAILURE() << "NaN written";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "cannot write NaN as a JSON number");
  }
}

TEST(Json, InvalidUtf8IsReplaced) {
  base::Json j = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(base::Dump(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, LenientReaders) {
  auto j = base::Parse(R"({"s":"x","n":3,"f":2.0,"bad":"7","t":"2026-01-02T03:04:05Z","l":["a"]})");
  std::string s;
  int64_t n = -1;
  EXPECT_TRUE(base::ReadString(j, "s", s));
  EXPECT_TRUE(base::ReadInt(j, "f", n));
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(base::ReadInt(j, "bad", n));
  EXPECT_EQ(n, 2);
  base::Time t;
  EXPECT_TRUE(base::ReadTime(j, "t", t));
  std::vector<std::string> l;
  EXPECT_TRUE(base::ReadStrings(j, "l", l));
  EXPECT_EQ(l.size(), 1u);
}

TEST(Json, MemberLookups) {
  const auto j = base::Parse(R"({"Target_IP":"a","target_ip":"b","Mode":null,"n":1})");
  ASSERT_NE(base::Member(j, "n"), nullptr);
  EXPECT_EQ(base::Member(j, "Mode"), nullptr);        // null counts as missing
  EXPECT_EQ(base::Member(j, "N"), nullptr);           // exact name only
  EXPECT_EQ(*base::MemberFold(j, "target_ip"), "b");  // the exact name first
  EXPECT_EQ(*base::MemberFold(j, "TARGET_IP"), "a");  // else the first that folds equal
  ASSERT_NE(base::MemberFold(j, "mode"), nullptr);
  EXPECT_TRUE(base::MemberFold(j, "mode")->is_null());
  EXPECT_EQ(base::MemberFold(j, "targetip"), nullptr);
  EXPECT_EQ(base::MemberFold(base::Json::array(), "n"), nullptr);
  EXPECT_EQ(base::Member(base::Json("text"), "n"), nullptr);
}

TEST(Text, EqualFoldIgnoresOnlyASCIICase) {
  EXPECT_TRUE(base::EqualFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(base::EqualFold("", ""));
  EXPECT_FALSE(base::EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(base::EqualFold("a-b", "a_b"));
  EXPECT_FALSE(base::EqualFold("\xc3\x84", "\xc3\xa4"));  // no folding beyond ASCII
}

TEST(Encoding, RoundTrips) {
  EXPECT_EQ(base::HexEncode(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(base::HexDecode("01AB").value(), std::string("\x01\xab", 2));
  EXPECT_FALSE(base::HexDecode("0g").has_value());
  for (std::string s : {"", "f", "fo", "foo", "foob"}) {
    auto e = base::Base64Encode(s);
    EXPECT_EQ(base::Base64Decode(e).value(), s);
  }
  EXPECT_EQ(base::Base64Encode(std::string_view("foo")), "Zm9v");
  EXPECT_FALSE(base::Base64Decode("Zm9").has_value());
  auto u = base::NewUUID();
  EXPECT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, base::NewUUID());
}

namespace {
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}
}  // namespace

TEST(Json, DepthIsBoundedBeforeAnyTreeExists) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  std::string objects;
  for (size_t i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "1" + std::string(65, '}');
  const Case cases[] = {
      {"at the limit", nested(base::kMaxJsonDepth), true},
      {"one past", nested(base::kMaxJsonDepth + 1), false},
      {"objects one past", objects, false},
      {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"100k arrays", nested(100000), false},
      {"3.9M unclosed", std::string(3900000, '['), false},
      {"3.9M arrays", nested(3900000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = base::ParseJson(c.text);
    EXPECT_EQ(bool(parsed), c.ok) << parsed.error;
    EXPECT_EQ(base::TryParse(c.text).has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(parsed.error.empty());
      EXPECT_NO_THROW(base::Parse(c.text));
    } else {
      EXPECT_EQ(parsed.error.rfind("invalid JSON: ", 0), 0u) << parsed.error;
      EXPECT_THROW(base::Parse(c.text), base::Error);
    }
  }
  EXPECT_EQ(base::ParseJson(nested(65)).error, "invalid JSON: nested deeper than 64 levels");
}

TEST(Json, SyntaxErrorsKeepTheParserText) {
  const auto parsed = base::ParseJson("{\"a\":");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error.find("parse error"), std::string::npos) << parsed.error;
  EXPECT_FALSE(base::ParseJson("[1] x"));
  EXPECT_FALSE(base::ParseJson(""));
  EXPECT_EQ(base::Dump(base::Parse(R"({"b":[1,{"c":null}],"a":"x"})")), R"({"b":[1,{"c":null}],"a":"x"})");
}

namespace {

// An object of 200,000 members is built in time linear in its text (the
// test's time-out bounds it), with its members in the order of the text.
TEST(ParseJson, AWideObjectIsBuiltWholeInRecordOrder) {
  const auto parsed = base::ParseJson(torvane::testing::WideJsonObject(torvane::testing::kWideMembers));
  ASSERT_TRUE(parsed) << parsed.error;
  const base::Json& j = *parsed.value;
  ASSERT_EQ(j.size(), torvane::testing::kWideMembers);
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    if (it.key() != "k" + std::to_string(i) || *it != i) {
      ADD_FAILURE() << "member " << i << " is " << it.key();
      break;
    }
  }
  EXPECT_EQ(j.at("k199999"), 199999);
}

// A name given twice keeps the place of its first occurrence and takes the
// value of the last, in small objects and past the size where names are
// found through an index.
TEST(ParseJson, ADuplicateNameKeepsItsPlaceAndTakesTheLastValue) {
  std::string wide = torvane::testing::WideJsonObject(40);
  wide.insert(wide.size() - 1, R"(,"k3":"again","k39":{"x":1},"k3":"last")");
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"small", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"nested", R"({"o":{"x":1,"y":2,"x":[3]},"o2":null})", R"({"o":{"x":[3],"y":2},"o2":null})"},
      {"wide", wide, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto parsed = base::ParseJson(tc.text);
    ASSERT_TRUE(parsed) << parsed.error;
    if (!tc.want.empty()) {
      EXPECT_EQ(base::Dump(*parsed.value), tc.want);
      continue;
    }
    const base::Json& j = *parsed.value;
    ASSERT_EQ(j.size(), 40u);
    EXPECT_EQ(std::next(j.begin(), 3).key(), "k3");
    EXPECT_EQ(j.at("k3"), "last");
    EXPECT_EQ(std::next(j.begin(), 39).key(), "k39");
    EXPECT_EQ(base::Dump(j.at("k39")), R"({"x":1})");
  }
}

}  // namespace
