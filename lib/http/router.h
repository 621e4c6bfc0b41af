// Request router and handler context over the HTTP transport (server.h).
//
// Routes are kept in one tree per method. In each path position a fixed
// segment beats a named parameter (":id"), which beats a catch-all
// ("*filepath", last segment only), whatever the order in which routes were
// registered; matching backtracks, so "/a/:x/c" still serves "/a/b/c" when
// "/a/b" is a fixed route of its own. A path or method that matches no
// route runs the no-route chain, which ends in a plain-text 404 (never 405).
//
// Middleware is a handler that calls Context::Next() to run the rest of the
// chain (or Abort* to end it). A route's chain is fixed when it is
// registered: the router's middleware installed so far, then its groups'
// middleware, then the route's handlers. The no-route chain takes the
// router's middleware as it stands when a request arrives.
//
// Registration happens before serving and is not thread-safe; Handle is
// safe to call from any number of threads once registration is done.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace http {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// The request as the transport read it.
struct ServerRequest {
  std::string Method;
  std::string Path;      // decoded
  std::string RawQuery;  // undecoded, without "?"
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  std::string RemoteAddr;  // the socket's peer address, IPv4-mapped unmapped
  int RemotePort = 0;
};

// The answer a handler builds.
struct ServerResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  bool Written = false;  // a status or body was set by a handler
};

class Context {
 public:
  Context(const ServerRequest& req, ServerResponse& res) : req_(req), res_(res) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- flow
  // Runs the remaining handlers of the chain; returns when they are done.
  void Next();
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }
  void AbortWithStatus(int code);
  void AbortWithStatusJSON(int code, const base::Json& body);
  // {"error": message} with the status, and the chain ends.
  void AbortWithError(int code, std::string_view message);

  // ---- request
  const ServerRequest& Request() const { return req_; }
  const std::string& Method() const { return req_.Method; }
  const std::string& Path() const { return req_.Path; }
  // The pattern of the matched route ("/api/v1/attacks/:id"); empty for no route.
  const std::string& FullPath() const { return fullPath_; }
  const std::string& RawQuery() const { return req_.RawQuery; }
  // Named path parameter; empty when the route has none of that name.
  std::string Param(std::string_view name) const;
  // First query value of that key; empty when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view def) const;
  // First value from an application/x-www-form-urlencoded body.
  std::string PostForm(std::string_view key) const;
  std::optional<std::string> GetPostForm(std::string_view key) const;
  // First header of that name (case-insensitive); empty when absent.
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Value of the named cookie of the Cookie header.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The media type of Content-Type, lower case, without parameters.
  std::string ContentType() const;
  const std::string& Body() const { return req_.Body; }
  // The peer address of the connection; forwarding headers are not read.
  const std::string& ClientIP() const { return req_.RemoteAddr; }

  // ---- per-request values
  void Set(const std::string& key, std::any value);
  const std::any* Get(const std::string& key) const;
  template <class T>
  const T* GetAs(const std::string& key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // Errors noted while handling, for the request log.
  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // ---- response
  void Status(int code);
  int StatusCode() const { return res_.Status; }
  size_t BodySize() const { return res_.Body.size(); }
  bool Written() const { return res_.Written; }
  // The first response header of that name set so far (case-insensitive);
  // empty when none.
  std::string ResponseHeader(std::string_view name) const;
  // Replaces the header of that name.
  void Header(std::string_view name, std::string_view value);
  // Adds a header line even when one of that name exists.
  void AddHeader(std::string_view name, std::string_view value);
  void JSON(int code, const base::Json& body);
  void String(int code, std::string_view text);
  void Data(int code, std::string_view contentType, std::string body);
  void Redirect(int code, std::string_view location);
  // Set-Cookie with Path, optional Max-Age (seconds; negative deletes),
  // HttpOnly and SameSite (empty leaves it out).
  struct CookieOptions {
    std::string Path = "/";
    std::optional<int> MaxAge;
    bool HttpOnly = true;
    bool Secure = false;
    std::string SameSite = "Lax";
  };
  void SetCookie(std::string_view name, std::string_view value, const CookieOptions& opts);

 private:
  friend class Router;
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;

  const ServerRequest& req_;
  ServerResponse& res_;
  const HandlersChain* handlers_ = nullptr;
  size_t index_ = 0;
  std::string fullPath_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<std::string> errors_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> form_;
};

// Decodes "a=1&b=x%20y" (+ as space) into pairs in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Percent-decoding; '+' becomes a space when plusAsSpace.
std::string URLDecode(std::string_view s, bool plusAsSpace);

class Router;

class RouterGroup {
 public:
  RouterGroup Group(std::string_view relativePath, HandlersChain middleware = {});
  void Use(HandlerFunc middleware);
  void Handle(std::string_view method, std::string_view relativePath, HandlersChain handlers);
  void Get(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void Post(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void Put(std::string_view path, HandlerFunc h) { Handle("PUT", path, {std::move(h)}); }
  void Delete(std::string_view path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }
  const std::string& BasePath() const { return basePath_; }

 private:
  friend class Router;
  RouterGroup(Router* router, std::string basePath, std::shared_ptr<HandlersChain> middleware)
      : router_(router), basePath_(std::move(basePath)), middleware_(std::move(middleware)) {}

  Router* router_;
  std::string basePath_;
  // Shared with copies of this group, so Use on any copy reaches later routes.
  std::shared_ptr<HandlersChain> middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Router-wide middleware: reaches routes registered after this call and
  // the no-route chain.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view path, HandlersChain middleware = {});
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers);
  void Get(std::string_view path, HandlerFunc h) { Handle("GET", path, {std::move(h)}); }
  void Post(std::string_view path, HandlerFunc h) { Handle("POST", path, {std::move(h)}); }
  void Put(std::string_view path, HandlerFunc h) { Handle("PUT", path, {std::move(h)}); }
  void Delete(std::string_view path, HandlerFunc h) { Handle("DELETE", path, {std::move(h)}); }
  // Handlers run after the router's middleware when nothing matches; the
  // default (and the fallback when they write nothing) is 404
  // "404 page not found" as text/plain.
  void NoRoute(HandlersChain handlers);

  // Answers one request. Exceptions of handlers propagate to the caller
  // when no middleware catches them.
  void Serve(const ServerRequest& req, ServerResponse& res) const;

  // Registered routes as (method, pattern), in registration order.
  const std::vector<std::pair<std::string, std::string>>& Routes() const { return routes_; }

 private:
  friend class RouterGroup;
  struct Node;
  void addRoute(const std::string& method, const std::string& path, HandlersChain chain);
  bool match(const Node& node, const std::vector<std::string_view>& segs, size_t i,
             std::vector<std::pair<std::string, std::string>>& params, const Node*& found) const;

  HandlersChain middleware_;
  HandlersChain noRoute_;
  std::map<std::string, std::unique_ptr<Node>> trees_;
  std::vector<std::pair<std::string, std::string>> routes_;
  std::shared_ptr<HandlersChain> rootGroupMiddleware_;
};

// Joins two paths with exactly one "/" between them ("/api/v1" + "/x" is "/api/v1/x").
std::string JoinPaths(std::string_view base, std::string_view rel);

}  // namespace http
