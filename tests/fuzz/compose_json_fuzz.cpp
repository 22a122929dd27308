// The Compose readers on any text: they never crash; a Compose read from stored text is written
// out and read back to the same Compose; the recipient parser, strict and lenient, never
// crashes, and what strict mode accepts lenient mode reads alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "compose/compose.h"
#include "compose/recipients.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto compose = ormel::deserialize_compose_json(text)) {
    std::string written = ormel::serialize_compose(*compose);
    auto again = ormel::deserialize_compose_json(written);
    if (!again || !(*again == *compose)) std::abort();
  }
  (void)ormel::deserialize_msg_ref_json(text);
  auto strict = ormel::parse_recipients(text, true);
  auto lenient = ormel::parse_recipients(text, false);
  if (strict && (!lenient || ormel::envelope_addresses_to_strings(*strict) !=
                                 ormel::envelope_addresses_to_strings(*lenient))) {
    std::abort();
  }
  return 0;
}
