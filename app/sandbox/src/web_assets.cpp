#include "web_assets.hpp"

namespace app::sandbox {

std::optional<WebAsset> find_web_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  // Asked for by browsers and tools that do not read the page's icon link.
  if (path == "/favicon.ico") path = "/favicon.svg";
  for (const WebAsset& asset : web_assets()) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace app::sandbox
