#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shell/config.h"
#include "shell/page_script.h"

namespace ormel::shell {
namespace {

// For working on the page (and for the window tests' probe page): ORMEL_FRONTEND_DIR names a
// folder whose index.html, app.js and style.css are served instead of the built-in ones. A
// folder without an app.js (the source folder, frontend/) serves its page/ files joined as the
// build joins them. Nothing else is ever read from it.
const char* frontend_dir() {
  static const char* dir = [] {
    const char* d = std::getenv("ORMEL_FRONTEND_DIR");
    return (d && *d) ? d : nullptr;
  }();
  return dir;
}

const EmbeddedAsset* embedded(const std::string& path) {
  for (size_t i = 0; i < EMBEDDED_ASSET_COUNT; ++i)
    if (path == EMBEDDED_ASSETS[i].path) return &EMBEDDED_ASSETS[i];
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedAsset& a) {
  std::string out(a.raw_size, '\0');
  size_t out_size = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(a.size, a.data, &out_size, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != a.raw_size)
    return std::nullopt;
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The override folder's script: its own app.js, or else its page/ sources joined.
std::optional<std::string> override_script() {
  const std::string dir = frontend_dir();
  if (auto own = read_file(dir + "/app.js")) return own;
  return join_page_script(dir);
}

std::optional<std::string> override_file(const std::string& path) {
  if (path == "/app.js") return override_script();
  return read_file(std::string(frontend_dir()) + path);
}

}  // namespace

std::optional<Asset> find_asset(const std::string& request_path) {
  std::string path = request_path == "/" ? "/index.html" : request_path;
  const EmbeddedAsset* a = embedded(path);
  if (!a) return std::nullopt;
  std::optional<std::string> body =
      frontend_dir() ? override_file(path) : decompress(*a);
  if (!body) return std::nullopt;
  return Asset{a->content_type, std::move(*body)};
}

std::string app_script_hash_source() {
  if (frontend_dir()) {
    auto js = override_script();
    return js ? script_hash_source(*js) : std::string();
  }
  return APP_JS_HASH_SOURCE;
}

}  // namespace ormel::shell
