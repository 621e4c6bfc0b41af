// Deeply nested JSON at every parser of outside input: REST bodies, peer
// frames (sync payloads and proxied bodies inside them), mesh envelopes
// and node metadata, Redis commands and registry entries. Each takes a text within the depth limit and refuses a deeper
// one with an error, without a crash or a deep tree.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "http/bind.h"
#include "mesh/message.h"
#include "peer/message.h"
#include "redis/records.h"

namespace torvane {
namespace {

// `levels` nested arrays around a zero.
std::string nested(size_t levels) { return std::string(levels, '[') + "0" + std::string(levels, ']'); }

struct Parser {
  const char* name;
  // How deep the value sits inside the parser's own object.
  size_t around;
  // The whole text for a value, and whether the parser took it.
  std::function<std::string(const std::string& value)> text;
  std::function<bool(const std::string& text)> takes;
};

TEST(HostileJson, EveryParserRefusesTextsPastTheDepthLimit) {
  const Parser parsers[] = {
      {"REST body", 1, [](const std::string& v) { return R"({"path":"/x","body":)" + v + "}"; },
       [](const std::string& t) {
         try {
           http::JSONBinder b(t);
           return true;
         } catch (const http::BindError&) {
           return false;
         }
       }},
      {"peer frame sync_data", 1, [](const std::string& v) { return R"({"type":"sync_rules","sync_data":)" + v + "}"; },
       [](const std::string& t) { return peer::DecodeMessage(t).ok(); }},
      {"peer frame proxy_body", 1,
       [](const std::string& v) { return R"({"type":"proxy_request","proxy_body":)" + v + "}"; },
       [](const std::string& t) { return peer::DecodeMessage(t).ok(); }},
      {"mesh envelope", 1, [](const std::string& v) { return R"({"type":"attack_detected","payload":)" + v + "}"; },
       [](const std::string& t) { return mesh::DecodeMeshMessage(t).has_value(); }},
      {"mesh node metadata", 1, [](const std::string& v) { return R"({"n":"a","x":)" + v + "}"; },
       [](const std::string& t) { return mesh::NodeMeta::Decode(t).has_value(); }},
      {"Redis command", 1, [](const std::string& v) { return R"({"action":"block","extra":)" + v + "}"; },
       [](const std::string& t) {
         try {
           redis::ParseCommand(t);
           return true;
         } catch (const base::Error&) {
           return false;
         }
       }},
      {"Redis registry entry", 1, [](const std::string& v) { return R"({"host":"a","port":1,"x":)" + v + "}"; },
       [](const std::string& t) { return redis::PeerInfoFromJson(t).has_value(); }},
  };
  struct Depth {
    const char* name;
    size_t levels;  // of the value alone
    bool taken;
  };
  for (const auto& p : parsers) {
    const Depth depths[] = {
        {"at the limit", base::kMaxJsonDepth - p.around, true},
        {"one past", base::kMaxJsonDepth - p.around + 1, false},
        {"100,000 levels", 100000, false},
        {"3.9 M levels", 3900000, false},
    };
    for (const auto& d : depths) {
      SCOPED_TRACE(std::string(p.name) + ", " + d.name);
      EXPECT_EQ(p.takes(p.text(nested(d.levels))), d.taken);
    }
  }
}

// The refusal names its reason: the peer links log it with the frame.
TEST(HostileJson, RefusalsSayWhy) {
  const auto frame = peer::DecodeMessage(R"({"type":"sync_rules","sync_data":)" + nested(100000) + "}");
  EXPECT_EQ(frame.status, peer::FrameStatus::Malformed);
  EXPECT_EQ(frame.error, "unmarshal message: invalid JSON: nested deeper than 64 levels");
  try {
    http::JSONBinder b(nested(100));
    FAIL() << "bound a body of 100 levels";
  } catch (const http::BindError& e) {
    EXPECT_STREQ(e.what(), "invalid JSON: nested deeper than 64 levels");
  }
}

}  // namespace
}  // namespace torvane
