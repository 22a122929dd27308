#pragma once
// minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512 hash of the file
// ("ED", what minisign writes by default) or over the file itself ("Ed", the older form),
// and the global signature that binds the trusted comment to the signature.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/fault.h"

namespace ormel {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// A public key given as the key file's text, as the Base64 of that text, or as the bare key
// line.
Fallible<MinisignKey> read_minisign_key(std::string_view text);

// A signature given as the signature file's text or as the Base64 of that text.
Fallible<MinisignSignature> read_minisign_signature(std::string_view text);

// Checks that the trusted comment is the signer's: same key id and a valid global signature
// over the signature and the comment. Needs no file, so an offer can be judged before its
// download.
Fallible<bool> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig);

// Checks `data` against the signature and the key: same key id, a valid signature and a
// valid global signature over the trusted comment.
Fallible<bool> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                               std::string_view data);

}  // namespace ormel
