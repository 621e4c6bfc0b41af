#include "http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/text.h"
#include "base/url.h"

namespace http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw base::Error("failed to initialise libcurl");
  });
}

// "Post", "Get": the operation name in front of an exchange's errors.
std::string opName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) op += i == 0 ? method[i] : base::LowerASCII(method[i]);
  return op;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

UrlPtr parseURL(std::string_view url) {
  globalInit();
  UrlPtr u(curl_url());
  if (!u) throw RequestError("failed to allocate URL");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw RequestError("parse " + quoted(base::RedactURL(url)) + ": invalid control character in URL");
    }
  }
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) throw RequestError("parse " + quoted(base::RedactURL(url)) + ": " + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    throw RequestError("parse " + quoted(base::RedactURL(url)) + ": missing protocol scheme");
  }
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") throw RequestError("unsupported protocol scheme " + quoted(s));
  // libcurl also reads "http:/user:pass@host/" and "http:host"; every
  // other reader of a URL (the masking of shown URLs among them) expects
  // "//" before the authority, so a URL entered without it is refused.
  if (url.substr(s.size() + 1, 2) != "//") {
    throw RequestError("parse " + quoted(base::RedactURL(url)) + ": the scheme must be followed by \"//\"");
  }
  char* host = nullptr;
  bool hasHost = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (host) curl_free(host);
  if (!hasHost) throw RequestError("http: no Host in request URL");
  return u;
}

struct Transfer {
  const Request* req;
  Response* resp;
  bool tooLarge = false;
  bool sinkAborted = false;
  bool connectRefused = false;
  long lastStatus = 0;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->BodySink) {
    if (!t->req->BodySink(std::string_view(data, len))) {
      t->sinkAborted = true;
      return 0;
    }
    return len;
  }
  if (t->req->DiscardBody) return len;
  if (t->req->MaxBodyBytes && t->resp->Body.size() + len > t->req->MaxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->resp->Body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue): keep only the last.
    t->resp->Header.clear();
    size_t sp = line.find(' ');
    t->lastStatus = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && t->lastStatus < 1000; ++i)
      t->lastStatus = t->lastStatus * 10 + (line[i] - '0');
    return len;
  }
  if (line.empty()) {
    if (t->req->OnStatus) t->req->OnStatus(t->lastStatus);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = base::TrimChars(line.substr(colon + 1), " \t");
  t->resp->Header.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->req->AllowConnect &&
      !t->req->AllowConnect(reinterpret_cast<const sockaddr*>(&address->addr))) {
    t->connectRefused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  CURLM* multi = nullptr;
  ~Easy() {
    if (multi) {
      curl_multi_remove_handle(multi, h);
      curl_multi_cleanup(multi);
    }
    if (h) curl_easy_cleanup(h);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }
};

// Names and values that would split the request's header lines.
void checkHeaders(const Request& req) {
  for (const auto& [k, v] : req.Header) {
    if (k.empty() || k.find_first_of(":\r\n \t") != std::string::npos) {
      throw RequestError("net/http: invalid header field name " + quoted(k));
    }
    if (v.find_first_of("\r\n") != std::string::npos) {
      throw RequestError("net/http: invalid header field value for " + quoted(k));
    }
  }
}

// http and https only, verified certificates, the whole-request timeout,
// and no signals: the handle runs on any thread.
void setTransferOptions(CURL* h, const Request& req, CURLU* url, Transfer& t, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.MaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.CAFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, req.CAFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (req.Timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  if (req.AllowConnect) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
}

void setHeaders(Easy& e, const Request& req) {
  bool hasContentType = false;
  for (const auto& [k, v] : req.Header) {
    if (base::EqualFold(k, "Content-Type")) hasContentType = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type that the
  // caller did not ask for.
  e.headers = curl_slist_append(e.headers, "Expect:");
  if (!hasContentType) e.headers = curl_slist_append(e.headers, "Content-Type:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
}

void setResolve(Easy& e, const Request& req) {
  if (req.Resolve.empty()) return;
  for (const auto& entry : req.Resolve) e.resolve = curl_slist_append(e.resolve, entry.c_str());
  // Each exchange has its own handles, so no lookup of another exchange
  // is cached beside these.
  curl_easy_setopt(e.h, CURLOPT_RESOLVE, e.resolve);
}

void setMethod(CURL* h, const Request& req) {
  if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.Method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
}

// `Post "http://host/x": <cause>`, the URL in its shown form.
base::Error requestFailed(const Request& req, std::string_view cause) {
  return base::Error(opName(req.Method) + " " + quoted(base::RedactURL(req.URL)) + ": " + std::string(cause));
}

// Drives the transfer until it ends or `stop` is requested (then false);
// the stop wakes the poll at once rather than at its next second.
bool runTransfer(CURLM* multi, const Request& req, std::stop_token stop) {
  std::atomic<bool> cancelled{false};
  std::stop_callback onStop(stop, [&cancelled, multi] {
    cancelled.store(true);
    curl_multi_wakeup(multi);
  });
  while (true) {
    if (cancelled.load()) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw requestFailed(req, curl_multi_strerror(mc));
    if (running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) throw requestFailed(req, curl_multi_strerror(mc));
  }
  return !cancelled.load();
}

// The finished transfer's result; none when it did not finish.
std::optional<CURLcode> transferResult(CURLM* multi, CURL* h) {
  std::optional<CURLcode> result;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
  }
  return result;
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

void ValidateURL(std::string_view url) { parseURL(url); }

URLTarget TargetOf(std::string_view url) {
  UrlPtr u = parseURL(url);
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
    if (text) curl_free(text);
    return out;
  };
  URLTarget t;
  t.Host = part(CURLUPART_HOST, 0);
  if (t.Host.size() >= 2 && t.Host.front() == '[' && t.Host.back() == ']') t.Host = t.Host.substr(1, t.Host.size() - 2);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.Port = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9' || t.Port > 65535) break;
    t.Port = t.Port * 10 + (ch - '0');
  }
  return t;
}

Client::Client() { globalInit(); }

Response Client::Do(const Request& req, std::stop_token stop) const {
  UrlPtr url = parseURL(req.URL);
  checkHeaders(req);

  Easy e;
  if (!e.h) throw base::Error("failed to create HTTP handle");
  Response resp;
  Transfer t{&req, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};
  setTransferOptions(e.h, req, url.get(), t, errbuf);
  setHeaders(e, req);
  setResolve(e, req);
  setMethod(e.h, req);

  e.multi = curl_multi_init();
  if (!e.multi) throw base::Error("failed to create HTTP handle");
  curl_multi_add_handle(e.multi, e.h);
  if (!runTransfer(e.multi, req, stop)) throw requestFailed(req, kCanceledText);
  std::optional<CURLcode> result = transferResult(e.multi, e.h);
  if (!result) throw requestFailed(req, "transfer did not complete");
  if (*result != CURLE_OK) {
    if (t.tooLarge) throw requestFailed(req, "http: response body too large");
    if (t.sinkAborted) throw requestFailed(req, "body reader stopped");
    if (t.connectRefused) throw requestFailed(req, "connection to this address is not allowed");
    throw requestFailed(req, errbuf[0] ? errbuf : curl_easy_strerror(*result));
  }
  long code = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &code);
  resp.StatusCode = code;
  char* redirect = nullptr;
  if (!req.FollowRedirects && curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    resp.RedirectURL = redirect;
  }
  return resp;
}

Response Client::Get(const std::string& url, std::chrono::milliseconds timeout, std::stop_token stop) const {
  Request r;
  r.URL = url;
  r.Timeout = timeout;
  return Do(r, stop);
}

Response Client::Post(const std::string& url, std::string contentType, std::string body,
                      std::chrono::milliseconds timeout, std::stop_token stop) const {
  Request r;
  r.Method = "POST";
  r.URL = url;
  r.Header.emplace_back("Content-Type", std::move(contentType));
  r.Body = std::move(body);
  r.Timeout = timeout;
  return Do(r, stop);
}

}  // namespace http
