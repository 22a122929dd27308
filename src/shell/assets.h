#pragma once
// The front end (index.html, app.js, style.css), compressed with Brotli into the executable
// by tools/embed_assets when the program is built.
#include <cstddef>
#include <optional>
#include <string>

namespace ormel::shell {

struct EmbeddedAsset {
  const char* path;          // "/index.html"
  const char* content_type;  // "text/html; charset=utf-8"
  const unsigned char* data; // Brotli stream
  size_t size;
  size_t raw_size;
};

// Written by the generator.
extern const EmbeddedAsset EMBEDDED_ASSETS[];
extern const size_t EMBEDDED_ASSET_COUNT;
extern const char APP_JS_HASH_SOURCE[];  // script_hash_source of app.js, computed at build

struct Asset {
  std::string content_type;
  std::string body;
};

// The asset at a path of the private origin ("/" is "/index.html"); nullopt for any other.
std::optional<Asset> find_asset(const std::string& path);

// The hash source that goes into the policy of "/index.html".
std::string app_script_hash_source();

}  // namespace ormel::shell
