#include "web/templates.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/error.h"
#include "web/assets.h"
#include "web/format.h"

namespace torvane::web {
namespace {

struct Files {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<http::EmbeddedFile> files;
  http::EmbeddedFS fs() {
    files.clear();
    for (auto& [p, t] : texts) {
      files.push_back({p.c_str(), reinterpret_cast<const unsigned char*>(t.data()), t.size()});
    }
    return http::EmbeddedFS(files.data(), files.size());
  }
};

TEST(Templates, HostileTextIsEscapedInEveryFieldKind) {
  Files f;
  f.texts = {{"base.html", "<main>{{> content}}</main>"},
             {"page.html",
              "<p>{{Text}}</p><a title=\"{{Text}}\" href=\"{{Link}}\">x</a>"
              "<div data-points=\"{{Points}}\"></div><a href=\"/ui/attacks/{{PathID}}\">y</a>"
              "<a href=\"/ui/x?q={{Query}}\">z</a>{{#Rows}}<td>{{Name}}</td>{{/Rows}}"},
             {"partials/frag.html", "<span>{{Text}}</span>"}};
  auto fs = f.fs();
  TemplateSet set(fs);
  const std::string hostile = "\"><script>alert('x')</script><img src=x onerror=alert(1)>&";
  base::Json data = {{"Text", hostile},
                     {"Link", SafeHTTPURL("javascript:alert(1)")},
                     {"Points", base::Json{{"in", hostile}}.dump()},
                     {"PathID", PathEscape("../../x\" onclick=\"y")},
                     {"Query", QueryEscape(hostile)},
                     {"Rows", base::Json::array({{{"Name", hostile}}})}};
  std::string out = set.RenderPage("page.html", data);
  EXPECT_EQ(out.find("<script"), std::string::npos) << out;
  EXPECT_EQ(out.find("<img"), std::string::npos) << out;
  EXPECT_EQ(out.find("javascript:"), std::string::npos) << out;
  EXPECT_EQ(out.find("onclick=\""), std::string::npos) << out;
  EXPECT_EQ(out.find("'x'"), std::string::npos) << out;
  EXPECT_NE(out.find("&quot;&gt;&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;"), std::string::npos) << out;
  EXPECT_NE(out.find("href=\"\""), std::string::npos) << "a link of another scheme is left empty";
  EXPECT_NE(out.find("/ui/attacks/..%2F..%2Fx%22%20onclick%3D%22y"), std::string::npos) << out;
  // Every attribute value stays inside its quotes: no quote of the data survives.
  std::regex attr(R"re(\s([a-z-]+)="([^"]*)")re");
  size_t attrs = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), attr); it != std::sregex_iterator(); ++it) ++attrs;
  EXPECT_EQ(attrs, 5u);
  std::string frag = set.RenderPartial("frag.html", {{"Text", hostile}});
  EXPECT_EQ(frag.find('<', 1), frag.find("</span>"));
}

TEST(Templates, RefusesUnescapedOutputUnknownFragmentsAndBadSyntax) {
  auto build = [](std::string page) {
    Files f;
    f.texts = {{"base.html", "{{> content}}"}, {"page.html", std::move(page)}};
    auto fs = f.fs();
    TemplateSet set(fs);
  };
  EXPECT_THROW(build("{{{Raw}}}"), base::Error);
  EXPECT_THROW(build("{{& Raw}}"), base::Error);
  EXPECT_THROW(build("{{> missing}}"), base::Error);
  EXPECT_THROW(build("{{#Open}}never closed"), base::Error);
  EXPECT_NO_THROW(build("{{Escaped}}"));
}

// Wherever neighbours are entered after the start (the wizard's BGP step,
// the configuration editor), the iBGP rule stands beside the field, in the
// same words.
TEST(Templates, TheNeighboursFieldsSayEverySessionIsInternal) {
  TemplateSet set(Templates());
  const std::string rule =
      "Every session is internal BGP: each neighbour must be in the Local ASN above, as its own AS and as the peer AS "
      "it sets for this node. A neighbour in another AS is refused.";
  for (const char* page : {"setup.html", "config.html"}) {
    SCOPED_TRACE(page);
    const std::string out = set.RenderPage(page, {{"Version", "9.9"}});
    const size_t field = out.find("id=\"bgp_neighbors\"");
    ASSERT_NE(field, std::string::npos);
    const size_t fieldEnd = out.find('>', field);
    EXPECT_NE(out.substr(field, fieldEnd - field).find("aria-describedby=\"bgp_neighbors_help\""), std::string::npos);
    const size_t help = out.find("<p id=\"bgp_neighbors_help\"", fieldEnd);
    ASSERT_NE(help, std::string::npos);
    // Beside the field, before the next one, and the rule is its text.
    EXPECT_LT(help, out.find("<label", fieldEnd));
    EXPECT_EQ(out.find(rule, help), out.find('>', help) + 1);
  }
}

TEST(Templates, ConsoleTreeLoadsAndWholeDocumentsSkipTheLayout) {
  TemplateSet set(Templates());
  auto pages = set.PageNames();
  EXPECT_EQ(pages.size(), 24u);
  for (const char* doc : {"login.html", "setup.html", "swagger.html"}) EXPECT_TRUE(set.IsDocument(doc)) << doc;
  for (const char* inner : {"dashboard.html", "apikeys.html", "controller_attacks.html"}) {
    EXPECT_FALSE(set.IsDocument(inner)) << inner;
  }
  std::string login = set.RenderPage("login.html", {{"Version", "9.9"}, {"HasError", true}, {"Error", "E<x>"}});
  EXPECT_NE(login.find("<title>Varnholt Torvane - Login</title>"), std::string::npos);
  EXPECT_EQ(login.find("sidebar"), std::string::npos) << "no layout around the login page";
  EXPECT_NE(login.find("E&lt;x&gt;"), std::string::npos);
  std::string inner = set.RenderPage("controller_attacks.html", {{"Version", "9.9"}});
  EXPECT_NE(inner.find("<title>Varnholt Torvane</title>"), std::string::npos) << "shown inside the layout";
  EXPECT_NE(inner.find("Global Attacks"), std::string::npos);
  // No template of the tree loads anything from another site.
  for (const auto& p : Templates().Paths()) {
    std::string text(*Templates().Read(p));
    EXPECT_EQ(text.find("https://"), std::string::npos) << p;
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\son[a-z]+=)"))) << p << " has an event attribute";
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(<script>[^<])"))) << p << " has inline script";
    // The pages' policy admits styles from the node's style sheets only.
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\sstyle=|<style)"))) << p << " has an inline style";
  }
}

}  // namespace
}  // namespace torvane::web
