// The update manifest reader on any text: it never crashes, and a manifest it accepts offers a
// readable version at an https address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/fetch.h"
#include "update/manifest.h"
#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = ormel::read_manifest(text);
  if (!manifest) return 0;
  if (!ormel::is_https_url(manifest->url) || !ormel::compare_versions(manifest->version, "0")) {
    std::abort();
  }
  return 0;
}
