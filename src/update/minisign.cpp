/*
 * Reads minisign public keys and signatures from text and checks data against them with libsodium.
 * Both readers pass their input through file_text, split it into non-empty lines and decode the
 * Base64 payloads into fixed-size fields. verify_minisign checks the Ed25519 signature over the
 * data, or over its BLAKE2b-512 hash when prehashed, then hands over to verify_trusted_comment for
 * the global signature.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace ormel {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";

bool sodium_ready() {
  // The function-local static runs sodium_init once, on the first call; a failure is kept and
  // reported by every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<uint8_t>> from_base64(std::string_view text) {
  // Base64 yields 3 bytes per 4 characters, and the extra 3 cover rounding: 56 characters give
  // room for 45 bytes, enough for a 42-byte key.
  std::vector<uint8_t> out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // The whole text must be consumed, so trailing characters that are not Base64 make the decode
  // fail instead of being dropped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string_view trim_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    // Trimming trailing CR, LF and spaces and skipping empty lines keeps blank lines and CRLF
    // endings out of the line counts the readers check.
    std::string_view line = trim_line_end(text.substr(start, nl - start));
    if (!line.empty()) lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// The file's text: given as it stands, or as Base64 of it (the form manifests and build
// settings carry, one line without line ends).
std::string file_text(std::string_view given) {
  std::string_view t = trim_line_end(given);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  // Text already starting with the untrusted comment is used as is; otherwise its Base64 decode is
  // used if that starts with it; anything else, such as a bare key line, comes back trimmed.
  if (t.substr(0, UNTRUSTED.size()) == UNTRUSTED) return std::string(t);
  if (auto decoded = from_base64(t)) {
    std::string s(decoded->begin(), decoded->end());
    if (s.substr(0, UNTRUSTED.size()) == UNTRUSTED) return s;
  }
  return std::string(t);
}

}  // namespace

Fallible<MinisignKey> read_minisign_key(std::string_view text) {
  if (!sodium_ready()) return UpdateFault{"libsodium"};
  std::string file = file_text(text);
  auto lines = lines_of(file);
  std::string_view key_line;
  if (lines.size() == 2 && lines[0].substr(0, UNTRUSTED.size()) == UNTRUSTED) {
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return UpdateFault{"public key: not a minisign key"};
  }
  auto raw = from_base64(key_line);
  // The decoded key is 42 bytes: "Ed" in 2, the key id in 8 at offset 2 and the Ed25519 public key
  // in 32 at offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return UpdateFault{"public key: not a minisign Ed25519 key"};
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Fallible<MinisignSignature> read_minisign_signature(std::string_view text) {
  std::string file = file_text(text);
  auto lines = lines_of(file);
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED ||
      lines[2].substr(0, TRUSTED.size()) != TRUSTED)
    return UpdateFault{"signature: not a minisign signature"};
  auto raw = from_base64(lines[1]);
  // 74 bytes: algorithm in 2, key id in 8 at offset 2, the 64-byte signature at offset 10; "ED"
  // marks a signature over the hash.
  if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd'))
    return UpdateFault{"signature: unknown minisign algorithm"};
  auto global = from_base64(lines[3]);
  if (!global || global->size() != 64) return UpdateFault{"signature: bad global signature"};
  MinisignSignature sig;
  sig.prehashed = (*raw)[1] == 'D';
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Fallible<bool> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                               std::string_view data) {
  if (!sodium_ready()) return UpdateFault{"libsodium"};
  if (key.key_id != sig.key_id) return UpdateFault{"signature: made with another key"};
  int bad;
  if (sig.prehashed) {
    // The prehashed form signs the unkeyed BLAKE2b hash of the whole data at its largest size, 64
    // bytes.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(),
                                      key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(),
                                      reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                      key.public_key.data());
  }
  if (bad != 0) return UpdateFault{"signature: does not match the file"};
  return verify_trusted_comment(key, sig);
}

Fallible<bool> verify_trusted_comment(const MinisignKey& key, const MinisignSignature& sig) {
  if (!sodium_ready()) return UpdateFault{"libsodium"};
  if (key.key_id != sig.key_id) return UpdateFault{"signature: made with another key"};
  // The global signature covers the 64 signature bytes directly followed by the comment text, with
  // no separator.
  std::string global_msg(sig.signature.begin(), sig.signature.end());
  global_msg += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const uint8_t*>(global_msg.data()),
                                  global_msg.size(), key.public_key.data()) != 0)
    return UpdateFault{"signature: trusted comment does not match"};
  return true;
}

}  // namespace ormel
