// A started node's REST API and console as an operator reaches them over
// loopback, for the tests of whole roads.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <regex>
#include <string>

#include "../web/toast_link.h"
#include "api/server.h"
#include "http/client.h"
#include "orchestrator/orchestrator.h"
#include "steps_support.h"
#include "storage/users_db.h"

namespace torvane::orchestrator::steps {

// A node's REST API with an operator key, and its console with an
// operator's session.
class Access {
 public:
  explicit Access(Orchestrator& o) : o_(o), base_("http://127.0.0.1:" + std::to_string(o.apiServer()->Port())) {
    key_ = steps::addAPIKey(o, "operator");
  }

  http::Response rest(const std::string& method, const std::string& path, const std::string& body) {
    http::Request req;
    req.Method = method;
    req.URL = base_ + "/api/v1" + path;
    req.Header = {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
    req.Body = body;
    req.Timeout = std::chrono::seconds(60);
    return client_.Do(req);
  }

  // Signs an operator in; false when the console refused.
  bool signIn() {
    models::User u;
    u.ID = "user-operator";
    u.Username = "operator";
    u.PasswordHash = storage::UserDBStore::HashPassword("Operator-Pass-1");
    u.Role = "operator";
    u.Active = true;
    o_.userStore()->Save(u);
    auto r = form("/login", "username=operator&password=Operator-Pass-1");
    for (const auto& [k, v] : r.Header)
      if (strcasecmp(k.c_str(), "Set-Cookie") == 0 && v.rfind("varnholt_session=", 0) == 0)
        cookie_ = v.substr(0, v.find(';'));
    http::Request page;
    page.URL = base_ + "/ui/dashboard";
    page.Header = {{"Cookie", cookie_}};
    page.Timeout = std::chrono::seconds(60);
    std::smatch m;
    const std::string body = client_.Do(page).Body;
    if (std::regex_search(body, m, std::regex(R"re(name="csrf-token" content="([0-9a-f]+)")re"))) csrf_ = m[1];
    return !cookie_.empty() && !csrf_.empty();
  }
  // A console form; returns where the answer redirects, its toast as the
  // page shows it.
  std::string post(const std::string& path, const std::string& fields = "") {
    auto r = form(path, fields + (fields.empty() ? "" : "&") + "csrf_token=" + csrf_);
    EXPECT_EQ(r.StatusCode, 302) << path << " " << r.Body;
    return torvane::testing::ReadableLocation(r.Get("Location"), [this](const std::string& at) {
      http::Request req;
      req.URL = base_ + at;
      req.Header = {{"Cookie", cookie_}};
      req.Timeout = std::chrono::seconds(60);
      return client_.Do(req).Body;
    });
  }

 private:
  http::Response form(const std::string& path, const std::string& body) {
    http::Request req;
    req.Method = "POST";
    req.URL = base_ + path;
    req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!cookie_.empty()) req.Header.emplace_back("Cookie", cookie_);
    req.Body = body;
    req.Timeout = std::chrono::seconds(60);
    return client_.Do(req);
  }

  Orchestrator& o_;
  std::string base_;
  std::string key_, cookie_, csrf_;
  http::Client client_;
};

}  // namespace torvane::orchestrator::steps
