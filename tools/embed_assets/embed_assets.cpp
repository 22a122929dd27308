// Build-time generator: joins the page's script from its sources, and compresses the front
// end's files with Brotli into a C++ source of the shell's asset table, with the SHA-256 hash
// source of app.js for the page's policy.
//
//   embed_assets --join FRONTEND_DIR APP.JS   (FRONTEND_DIR/page's files in the order of its
//                                              page/order, joined into APP.JS)
//   embed_assets OUTPUT.cpp FILE...           (each FILE is served at "/<its file name>")
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/config.h"
#include "shell/page_script.h"

namespace {

std::string content_type_of(const std::string& name) {
  auto ends = [&](const char* ext) {
    std::string e(ext);
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int join(const char* frontend_dir, const char* out_path) {
  std::string error;
  std::optional<std::string> joined = ormel::shell::join_page_script(frontend_dir, &error);
  if (!joined) {
    std::cerr << "embed_assets: " << error << "\n";
    return 1;
  }
  // Written whole under another name and renamed, so a reader never sees half of it.
  const std::string part = std::string(out_path) + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << *joined;
    if (!out.flush()) {
      std::cerr << "embed_assets: cannot write " << part << "\n";
      return 1;
    }
  }
  if (std::rename(part.c_str(), out_path) != 0) {
    std::cerr << "embed_assets: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--join") return join(argv[2], argv[3]);
  if (argc < 3) {
    std::cerr << "usage: embed_assets --join FRONTEND_DIR APP.JS | embed_assets OUTPUT.cpp FILE...\n";
    return 2;
  }
  std::ostringstream table, arrays;
  std::string app_js_hash;
  for (int i = 2; i < argc; ++i) {
    std::string file = argv[i];
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::cerr << "embed_assets: cannot read " << file << "\n";
      return 1;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string raw = buf.str();
    std::string name = file.substr(file.find_last_of('/') + 1);
    if (name == "app.js") app_js_hash = ormel::shell::script_hash_source(raw);

    std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               raw.size(), reinterpret_cast<const uint8_t*>(raw.data()),
                               &packed_size, packed.data())) {
      std::cerr << "embed_assets: compression failed for " << file << "\n";
      return 1;
    }
    arrays << "const unsigned char asset" << i << "[] = {";
    for (size_t k = 0; k < packed_size; ++k) {
      if (k % 20 == 0) arrays << "\n ";
      arrays << ' ' << static_cast<unsigned>(packed[k]) << ',';
    }
    arrays << "\n};\n";
    table << "    {" << c_string("/" + name) << ", " << c_string(content_type_of(name))
          << ", asset" << i << ", sizeof asset" << i << ", " << raw.size() << "},\n";
  }
  if (app_js_hash.empty()) {
    std::cerr << "embed_assets: app.js is missing\n";
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << "// Written by tools/embed_assets at build time; do not edit.\n"
      << "#include \"shell/assets.h\"\n\nnamespace ormel::shell {\nnamespace {\n"
      << arrays.str() << "}  // namespace\n\n"
      << "const EmbeddedAsset EMBEDDED_ASSETS[] = {\n" << table.str() << "};\n"
      << "const size_t EMBEDDED_ASSET_COUNT = " << (argc - 2) << ";\n"
      << "const char APP_JS_HASH_SOURCE[] = " << c_string(app_js_hash) << ";\n\n"
      << "}  // namespace ormel::shell\n";
  return out ? 0 : 1;
}
