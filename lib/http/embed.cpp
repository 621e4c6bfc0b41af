#include "http/embed.h"

namespace http {

EmbeddedFS::EmbeddedFS(const EmbeddedFile* files, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    files_.emplace(files[i].path, std::string_view(reinterpret_cast<const char*>(files[i].data), files[i].size));
  }
}

std::optional<std::string_view> EmbeddedFS::Read(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> EmbeddedFS::Paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [path, data] : files_) out.push_back(path);
  return out;
}

std::optional<std::vector<std::string>> EmbeddedFS::List(std::string_view dir) const {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string prefix(dir);
  if (!prefix.empty()) prefix += '/';
  std::vector<std::string> out;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const size_t slash = rest.find('/');
    std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (out.empty() || out.back() != entry) out.push_back(std::move(entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "yaml" || ext == "yml") return "application/yaml";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  return "application/octet-stream";
}

void StaticFS(RouterGroup group, std::string_view prefix, const EmbeddedFS& fs) {
  std::string pattern = JoinPaths(prefix, "/*filepath");
  auto serve = [&fs](Context& c) {
    std::string path = c.Param("filepath");
    auto data = fs.Read(path);
    if (!data) {
      auto entries = path.find("..") == std::string::npos ? fs.List(path) : std::nullopt;
      if (!entries) {
        c.String(404, "404 page not found");
        return;
      }
      std::string page = "<pre>\n";
      for (const auto& e : *entries) page += "<a href=\"" + htmlEscape(e) + "\">" + htmlEscape(e) + "</a>\n";
      page += "</pre>\n";
      c.Data(200, "text/html; charset=utf-8", std::move(page));
      return;
    }
    c.Data(200, ContentTypeFor(path), std::string(*data));
  };
  group.Handle("GET", pattern, {serve});
  group.Handle("HEAD", pattern, {serve});
}

void StaticFS(Router& router, std::string_view prefix, const EmbeddedFS& fs) {
  StaticFS(router.Group("/"), prefix, fs);
}

}  // namespace http
