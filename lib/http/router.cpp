#include "http/router.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/error.h"
#include "base/text.h"

namespace http {

namespace {

// Optional white space around header parts (RFC 9110): spaces and tabs.
std::string_view trim(std::string_view s) { return base::TrimChars(s, " \t"); }

// Path segments after the leading "/"; "/" alone gives one empty segment.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(start));
      break;
    }
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* statusText(int code) {
  switch (code) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "";
  }
}

}  // namespace

std::string URLDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    std::string_view part = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      out.emplace_back(URLDecode(k, true), URLDecode(v, true));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  bool baseSlash = !out.empty() && out.back() == '/';
  bool relSlash = rel.front() == '/';
  if (baseSlash && relSlash) {
    out.append(rel.substr(1));
  } else if (!baseSlash && !relSlash) {
    out.push_back('/');
    out.append(rel);
  } else {
    out.append(rel);
  }
  return out;
}

// ---- Context -----------------------------------------------------------------

void Context::Next() {
  ++index_;
  while (handlers_ && index_ < handlers_->size()) {
    (*handlers_)[index_](*this);
    if (index_ >= kAborted) return;
    ++index_;
  }
}

void Context::AbortWithStatus(int code) {
  Status(code);
  Abort();
}

void Context::AbortWithStatusJSON(int code, const base::Json& body) {
  JSON(code, body);
  Abort();
}

void Context::AbortWithError(int code, std::string_view message) {
  base::Json body = base::Json::object();
  body["error"] = std::string(message);
  AbortWithStatusJSON(code, body);
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  if (!query_) query_ = ParseQuery(req_.RawQuery);
  for (const auto& [k, v] : *query_)
    if (k == key) return v;
  return std::nullopt;
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(""); }

std::string Context::DefaultQuery(std::string_view key, std::string_view def) const {
  auto v = GetQuery(key);
  return v ? *v : std::string(def);
}

std::optional<std::string> Context::GetPostForm(std::string_view key) const {
  if (!form_) {
    form_.emplace();
    if (ContentType() == "application/x-www-form-urlencoded") *form_ = ParseQuery(req_.Body);
  }
  for (const auto& [k, v] : *form_)
    if (k == key) return v;
  return std::nullopt;
}

std::string Context::PostForm(std::string_view key) const { return GetPostForm(key).value_or(""); }

std::string Context::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : req_.Header)
    if (base::EqualFold(k, name)) return v;
  return {};
}

bool Context::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : req_.Header)
    if (base::EqualFold(k, name)) return true;
  return false;
}

std::optional<std::string> Context::Cookie(std::string_view name) const {
  for (const auto& [k, v] : req_.Header) {
    if (!base::EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(part.substr(0, eq)) != name) continue;
      std::string_view val = trim(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

std::string Context::ContentType() const {
  std::string ct = GetHeader("Content-Type");
  std::string_view v = ct;
  size_t semi = v.find(';');
  v = trim(v.substr(0, semi));
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void Context::Set(const std::string& key, std::any value) { values_[key] = std::move(value); }

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::Status(int code) {
  res_.Status = code;
  res_.Written = true;
}

std::string Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : res_.Header) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

void Context::Header(std::string_view name, std::string_view value) {
  for (auto& [k, v] : res_.Header) {
    if (base::EqualFold(k, name)) {
      v = std::string(value);
      return;
    }
  }
  res_.Header.emplace_back(std::string(name), std::string(value));
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  res_.Header.emplace_back(std::string(name), std::string(value));
}

void Context::JSON(int code, const base::Json& body) {
  Data(code, "application/json; charset=utf-8", base::Dump(body));
}

void Context::String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", std::string(text)); }

void Context::Data(int code, std::string_view contentType, std::string body) {
  Status(code);
  Header("Content-Type", contentType);
  res_.Body = std::move(body);
}

void Context::Redirect(int code, std::string_view location) {
  Status(code);
  Header("Location", location);
  if (req_.Method == "GET" && *statusText(code)) {
    Header("Content-Type", "text/html; charset=utf-8");
    res_.Body = "<a href=\"" + std::string(location) + "\">" + statusText(code) + "</a>.\n\n";
  }
}

void Context::SetCookie(std::string_view name, std::string_view value, const CookieOptions& opts) {
  std::string c = std::string(name) + "=" + std::string(value);
  if (!opts.Path.empty()) c += "; Path=" + opts.Path;
  if (opts.MaxAge) {
    if (*opts.MaxAge < 0)
      c += "; Max-Age=0";
    else if (*opts.MaxAge > 0)
      c += "; Max-Age=" + std::to_string(*opts.MaxAge);
  }
  if (opts.HttpOnly) c += "; HttpOnly";
  if (opts.Secure) c += "; Secure";
  if (!opts.SameSite.empty()) c += "; SameSite=" + opts.SameSite;
  AddHeader("Set-Cookie", c);
}

// ---- routing tree ---------------------------------------------------------------

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  std::unique_ptr<Node> catchAll;
  std::string catchAllName;
  // Set on the node where a route ends.
  bool hasRoute = false;
  HandlersChain chain;
  std::string pattern;
};

Router::Router() : rootGroupMiddleware_(std::make_shared<HandlersChain>()) {}
Router::~Router() = default;

void Router::Use(HandlerFunc middleware) {
  middleware_.push_back(middleware);
  rootGroupMiddleware_->push_back(std::move(middleware));
}

RouterGroup Router::Group(std::string_view path, HandlersChain middleware) {
  RouterGroup root(this, "/", rootGroupMiddleware_);
  return root.Group(path, std::move(middleware));
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
  if (path.empty() || path.front() != '/')
    throw base::Error("http: path must begin with '/': \"" + std::string(path) + "\"");
  RouterGroup root(this, "/", rootGroupMiddleware_);
  root.Handle(method, path, std::move(handlers));
}

void Router::NoRoute(HandlersChain handlers) { noRoute_ = std::move(handlers); }

RouterGroup RouterGroup::Group(std::string_view relativePath, HandlersChain middleware) {
  auto chain = std::make_shared<HandlersChain>(*middleware_);
  for (auto& m : middleware) chain->push_back(std::move(m));
  return RouterGroup(router_, JoinPaths(basePath_, relativePath), std::move(chain));
}

void RouterGroup::Use(HandlerFunc middleware) {
  if (middleware_ == router_->rootGroupMiddleware_) {
    router_->Use(std::move(middleware));
    return;
  }
  middleware_->push_back(std::move(middleware));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers) {
  HandlersChain chain = *middleware_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->addRoute(std::string(method), JoinPaths(basePath_, relativePath), std::move(chain));
}

void Router::addRoute(const std::string& method, const std::string& path, HandlersChain chain) {
  if (path.empty() || path.front() != '/') throw base::Error("http: path must begin with '/': \"" + path + "\"");
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segs = splitPath(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw base::Error("http: empty parameter name in \"" + path + "\"");
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->paramName = name;
      } else if (node->paramName != name) {
        throw base::Error("http: parameter :" + name + " in \"" + path + "\" conflicts with :" + node->paramName);
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) throw base::Error("http: catch-all must end the path \"" + path + "\"");
      std::string name(seg.substr(1));
      if (!node->catchAll) {
        node->catchAll = std::make_unique<Node>();
        node->catchAllName = name;
      }
      node = node->catchAll.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (node->hasRoute) throw base::Error("http: route " + method + " " + path + " registered twice");
  node->hasRoute = true;
  node->chain = std::move(chain);
  node->pattern = path;
  routes_.emplace_back(method, path);
}

bool Router::match(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                   std::vector<std::pair<std::string, std::string>>& params, const Node*& found) const {
  if (i == segs.size()) {
    if (node.hasRoute) {
      found = &node;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (match(*it->second, segs, i + 1, params, found)) return true;
  }
  if (node.param && !seg.empty()) {
    params.emplace_back(node.paramName, std::string(seg));
    if (match(*node.param, segs, i + 1, params, found)) return true;
    params.pop_back();
  }
  if (node.catchAll && node.catchAll->hasRoute) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      rest.push_back('/');
      rest.append(segs[k]);
    }
    params.emplace_back(node.catchAllName, std::move(rest));
    found = node.catchAll.get();
    return true;
  }
  return false;
}

void Router::Serve(const ServerRequest& req, ServerResponse& res) const {
  Context c(req, res);
  const Node* found = nullptr;
  if (!req.Path.empty() && req.Path.front() == '/') {
    auto segs = splitPath(req.Path);
    if (auto it = trees_.find(req.Method); it != trees_.end()) match(*it->second, segs, 0, c.params_, found);
    // HEAD is served wherever GET is (RFC 9110 section 9.3.2): the GET
    // handler answers, and the transport sends its head without the body.
    if (!found && req.Method == "HEAD") {
      c.params_.clear();
      if (auto it = trees_.find("GET"); it != trees_.end()) match(*it->second, segs, 0, c.params_, found);
    }
  }
  if (found) {
    c.handlers_ = &found->chain;
    c.fullPath_ = found->pattern;
    c.index_ = static_cast<size_t>(-1);
    c.Next();
    return;
  }
  c.params_.clear();
  // Unanswered, the request is a 404: middleware that looks at the status
  // after the chain (the request log) sees that, not the initial 200.
  res.Status = 404;
  HandlersChain chain = middleware_;
  for (const auto& h : noRoute_) chain.push_back(h);
  c.handlers_ = &chain;
  c.index_ = static_cast<size_t>(-1);
  c.Next();
  if (!res.Written && !c.IsAborted()) {
    res.Status = 404;
    res.Written = true;
  }
  if (res.Status == 404 && res.Body.empty()) {
    c.Data(404, "text/plain", "404 page not found");
  }
}

}  // namespace http
