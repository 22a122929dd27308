#pragma once
// Mailbox names in IMAP's modified UTF-7 (RFC 3501, 5.1.3), decoded for display and for
// matching folder names.
#include <string>
#include <string_view>

namespace ormel {

// Decodes every "&...-" segment; "&-" is "&". A segment that is not strict Base64 (with ","
// for "/", no padding, no length of 4n+1, no set bits left over) stays as it stood, "&" and
// "-" included; an "&" with no "-" after it is kept as text. Decoded bytes are big-endian
// UTF-16 (a last odd byte is dropped; an unpaired surrogate becomes U+FFFD). Never fails.
std::string decode_modified_utf7(std::string_view name);

}  // namespace ormel
