// The minisign readers on any text: a signature and a public key read from it never crash, and
// checking the text against them ends in an answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = ormel::read_minisign_signature(text);
  auto key = ormel::read_minisign_key(text);
  if (sig && key) {
    (void)ormel::verify_trusted_comment(*key, *sig);
    (void)ormel::verify_minisign(*key, *sig, text);
  }
  if (sig) {
    ormel::MinisignKey same_id;
    same_id.key_id = sig->key_id;
    (void)ormel::verify_minisign(same_id, *sig, text);
  }
  return 0;
}
