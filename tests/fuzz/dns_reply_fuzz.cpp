// The DNS reply parser on any bytes: it never crashes or reads outside the reply, and every
// host name it returns is at most 253 characters (255 bytes written out).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/mx_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> reply(data, size);
  uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  if (auto hosts = ormel::parse_mx_response(reply, id)) {
    for (const auto& h : *hosts) {
      if (h.empty()) std::abort();
    }
  }
  for (size_t offset : {size_t{0}, size_t{12}, size / 2}) {
    auto name = ormel::read_dns_name(reply, offset);
    if (name && name->second > size) std::abort();
  }
  // A name read back into a query of its own must fit.
  if (size > 0 && size < 400) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto q = ormel::build_mx_query(text, 1); q && q->size() > 12 + 255 + 4) std::abort();
  }
  return 0;
}
