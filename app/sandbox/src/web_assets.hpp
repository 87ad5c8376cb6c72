#pragma once

// The page's files (app/sandbox/web/), built into the program: CMake writes their bytes into a
// generated source (cmake/EmbedFiles.cmake), so the page needs nothing at run time.

#include <optional>
#include <span>
#include <string_view>

namespace app::sandbox {

struct WebAsset {
  std::string_view path;  // "/index.html"
  std::string_view content;
};

// Every file, in the generated source.
std::span<const WebAsset> web_assets();

// The file served at `path` ("/" is /index.html, "/favicon.ico" the page's icon), if there is one.
std::optional<WebAsset> find_web_asset(std::string_view path);

// "text/html; charset=utf-8" and the like, by the path's extension.
std::string_view content_type(std::string_view path);

}  // namespace app::sandbox
