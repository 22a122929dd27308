// The accounts-file reader on any text: it never crashes, and a list it accepts is written
// out and read back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accounts/accounts_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto accounts = ormel::parse_accounts(text);
  if (!accounts) return 0;
  std::string written = ormel::accounts_file_text(*accounts);
  auto again = ormel::parse_accounts(written);
  if (!again || ormel::accounts_file_text(*again) != written) std::abort();
  return 0;
}
