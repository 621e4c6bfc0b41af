#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(URL, HostOfAnAbsoluteURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com", "example.com"},
      {"https://example.com:8443/path?q=1", "example.com"},
      {"http://user:pass@127.0.0.1:80/x", "127.0.0.1"},
      {"http://a@b@host/x", "host"},
      {"http://[::1]:9090/update", "::1"},
      {"http://[::1", ""},
      {"http://host?x=@evil", "host"},
      {"http://host#@evil", "host"},
      {"http:/erin:Secret@host/hook", "host"},
      {"no scheme here", ""},
      {"/relative/path", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(URLHost(url), want) << url;
}

TEST(URL, RedactedFormHidesUserInfoQueryValuesAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example/in", "https://hooks.example/in"},
      {"https://user:s3cret@hooks.example:8443/in", "https://***@hooks.example:8443/in"},
      {"https://hooks.example/in?token=abc&channel=ops", "https://hooks.example/in?token=***&channel=***"},
      {"https://hooks.example/in?abcdef&empty=&x", "https://hooks.example/in?***&empty=&***"},
      {"http://u:p@h/p?k=v#frag", "http://***@h/p?k=***#***"},
      {"http://h/p?k=v#", "http://h/p?k=***#"},
      {"http://h?q=@x", "http://h?q=***"},
      {"/lists/a.txt?key=1", "/lists/a.txt?key=***"},
      // libcurl reads one slash after the scheme as two.
      {"http:/erin:Secret@host/hook", "http:/***@host/hook"},
      {"http:///erin:Secret@host/hook", "http:///***@host/hook"},
      // Path parameters are masked as query values are.
      {"https://hooks.example/in;token=abc", "https://hooks.example/in;token=***"},
      {"https://hooks.example/a;k=v;flag/b;x=/c?q=1", "https://hooks.example/a;k=***;***/b;x=/c?q=***"},
      {"http:/u:p@h/p;s=1#f", "http:/***@h/p;s=***#***"},
      {"/lists/a.txt;sid=9", "/lists/a.txt;sid=***"},
      {"host:8080/x?k=v", "host:8080/x?k=***"},
      {"", ""},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedactURL(url), want) << url;
}

// An edit of the shown form: masks get back what they hide while the URL
// still points where the stored one does, and are refused once it does not.
TEST(URL, UnmaskedEditKeepsHiddenValuesOnlyForTheSameAddress) {
  const char* stored = "https://user:s3cret@hooks.example:8443/in;sid=9?token=abc&channel=ops#frag";
  struct Case {
    const char* name;
    const char* posted;
    std::optional<std::string> want;
  } cases[] = {
      {"shown form posted back", "https://***@hooks.example:8443/in;sid=***?token=***&channel=***#***", stored},
      {"new path, same address", "https://***@hooks.example:8443/v2;sid=***?token=***&channel=***",
       "https://user:s3cret@hooks.example:8443/v2;sid=9?token=abc&channel=ops"},
      {"query reordered", "https://hooks.example:8443/in?channel=***&token=***",
       "https://hooks.example:8443/in?channel=ops&token=abc"},
      {"one value retyped", "https://***@hooks.example:8443/in?token=new&channel=***",
       "https://user:s3cret@hooks.example:8443/in?token=new&channel=ops"},
      {"host letters in another case", "HTTPS://***@Hooks.Example:8443/in",
       "HTTPS://user:s3cret@Hooks.Example:8443/in"},
      {"new host", "https://***@listener.example:8443/in?token=***", std::nullopt},
      {"new port", "https://***@hooks.example:9443/in", std::nullopt},
      {"new scheme", "http://***@hooks.example:8443/in", std::nullopt},
      {"new host, only the token masked", "https://hooks.example.evil:8443/in?token=***", std::nullopt},
      {"mask hides nothing", "https://hooks.example:8443/in?other=***", std::nullopt},
      {"new user name beside the masked password", "https://other:***@hooks.example:8443/in",
       "https://other:s3cret@hooks.example:8443/in"},
      {"new password beside the masked user name", "https://***:n3w@hooks.example:8443/in",
       "https://user:n3w@hooks.example:8443/in"},
      {"new user name, new host", "https://other:***@listener.example:8443/in", std::nullopt},
      {"no mask, new host", "https://u:p@elsewhere.example/in?token=t", "https://u:p@elsewhere.example/in?token=t"},
      {"plain text", "203.0.113.5:9090", "203.0.113.5:9090"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnmaskURL(c.posted, stored), c.want) << c.name;
  // A stored user-info without a password: a masked one hides nothing.
  EXPECT_EQ(UnmaskURL("https://other:***@hooks.example/in", "https://user@hooks.example/in"), std::nullopt);
  EXPECT_EQ(UnmaskURL("https://other:***@hooks.example/in", "https://hooks.example/in"), std::nullopt);
  // Its own shown form stands for every URL.
  for (const char* url : {"https://hooks.example/in", "http:/u:p@h/p;s=1#f", "/lists/a.txt?key=1&key=2", ""})
    EXPECT_EQ(UnmaskURL(RedactURL(url), url), url) << url;
}

// The address alone: whatever could carry a credential is gone, and what
// says where the address leads stays.
TEST(URL, WithoutCredentialsKeepsWhereTheAddressLeads) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://edge:edgepw77@edge.example:8443/?token=edgetok55", "https://edge.example:8443/"},
      {"https://user@edge.example/console#frag", "https://edge.example/console"},
      {"https://a:b@[2001:db8::1]:8443/p;sid=9/q;x?k=v", "https://[2001:db8::1]:8443/p/q"},
      {"http:/u:p@h/p;s=1#f", "http:/h/p"},
      {"https://edge.example:8443", "https://edge.example:8443"},
      {"https://edge.example?token=t", "https://edge.example"},
      {"203.0.113.5:8080", "203.0.113.5:8080"},
      {"edge.example:8443/path?token=t", "edge.example:8443/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLWithoutCredentials(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace base
