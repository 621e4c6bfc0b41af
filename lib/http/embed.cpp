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
      c.String(404, "404 page not found");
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
