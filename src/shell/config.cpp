/*
 * Builds the response security policy and the hash source of a script, the latter through
 * OpenSSL's SHA-256 and Base64.
 */
#include "shell/config.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ormel::shell {

std::string content_security_policy(std::string_view script_hash_source) {
  std::string script_src = "'self'";
  // An empty hash source leaves script-src as 'self' alone.
  if (!script_hash_source.empty()) {
    script_src += ' ';
    script_src += script_hash_source;
  }
  return "default-src 'self'; img-src * data: blob:; media-src * data:; "
         "style-src 'self' 'unsafe-inline'; font-src * data:; script-src " +
         script_src + "; connect-src 'none'";
}

std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 4 * 11 = 44 Base64 characters, plus one for the terminating zero
  // EVP_EncodeBlock writes; with "'sha256-" and the closing quote that makes 53.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) +
         "'";
}

}  // namespace ormel::shell
