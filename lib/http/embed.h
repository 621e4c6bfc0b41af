// A read-only file tree compiled into the binary (see cmake/TorvaneEmbed.cmake),
// and a router helper that serves it.
//
// A tree is made by torvane_embed_files(<target> NAME <fn> DIR <dir>), which
// generates `const http::EmbeddedFS& <fn>()`; paths inside the tree are
// relative to <dir> with "/" separators and no leading slash.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"

namespace http {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};

class EmbeddedFS {
 public:
  EmbeddedFS(const EmbeddedFile* files, size_t count);
  // The bytes of a file, or nullopt; "a/../b" and other escapes are not files.
  std::optional<std::string_view> Read(std::string_view path) const;
  size_t Size() const { return files_.size(); }
  // Every file path, in name order.
  std::vector<std::string> Paths() const;
  // The entries right below a directory of the tree ("" is the root), in
  // name order, directories with a trailing "/"; nullopt when no file lies
  // below that path.
  std::optional<std::vector<std::string>> List(std::string_view dir) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// Content type by file extension (.html, .css, .js, .json, .svg, .png, ...);
// "application/octet-stream" for others.
std::string_view ContentTypeFor(std::string_view path);

// Registers GET and HEAD "<prefix>/*filepath" on the group: answers the
// file's bytes with its content type, a directory with an HTML list of its
// entries, 404 for anything else.
void StaticFS(RouterGroup group, std::string_view prefix, const EmbeddedFS& fs);
void StaticFS(Router& router, std::string_view prefix, const EmbeddedFS& fs);

}  // namespace http
