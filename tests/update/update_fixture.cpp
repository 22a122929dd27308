/*
 * Builds the signing and hosting side of the update tests. A libsodium Ed25519 key writes minisign
 * public key files and signature files, and signed_manifest wraps such a signature for given bytes
 * in a manifest. HttpsFiles runs a Python HTTPS server as a child process over a temporary folder:
 * put writes the files it serves, url names them, and requests reads the paths the server has
 * logged. files_in and program_of_version help tests inspect folders and produce small shell
 * programs.
 */
#include "update/update_fixture.h"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"
#include "support/test_env.h"
#include "support/test_ca.h"
#include "update/version.h"

namespace ormel::test {
namespace {

// Copies n raw bytes into a string, embedded zeros included.
std::string bytes_of(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating NUL, so 3 bytes give a buffer of 5 and a result of 4
  // characters.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// sodium_init must succeed before the key pair and the random key id are drawn.
TestSigningKey::TestSigningKey() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(pk_.data(), sk_.data());
  randombytes_buf(id_.data(), id_.size());
}

std::string TestSigningKey::public_file() const {
  // The decoded key is 42 bytes: the two-byte algorithm tag, the 8-byte key id and the 32-byte
  // public key.
  std::string raw = "Ed" + bytes_of(id_.data(), id_.size()) + bytes_of(pk_.data(), pk_.size());
  return "untrusted comment: minisign public key of a test\n" + base64(raw) + "\n";
}

std::string TestSigningKey::public_base64() const { return base64(public_file()); }

std::string TestSigningKey::sign(const std::string& data, bool prehashed,
                                 const std::string& trusted_comment) const {
  std::array<uint8_t, 64> sig{};
  // The hash-first form signs a 64-byte BLAKE2b hash of the data, and the legacy form signs the
  // data itself.
  if (prehashed) {
    std::array<uint8_t, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                         data.size(), sk_.data());
  }
  // This is 74 bytes: the algorithm tag, the key id and the 64-byte signature.
  std::string sig_line = std::string("E") + (prehashed ? "D" : "d") +
                         bytes_of(id_.data(), id_.size()) + bytes_of(sig.data(), sig.size());
  // The global signature covers the first signature followed by the trusted comment, so editing
  // that comment breaks the check while the first line stays valid.
  std::string global_msg = bytes_of(sig.data(), sig.size()) + trusted_comment;
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const uint8_t*>(global_msg.data()),
                       global_msg.size(), sk_.data());
  return "untrusted comment: signature from a test key\n" + base64(sig_line) +
         "\ntrusted comment: " + trusted_comment + "\n" + base64(bytes_of(global.data(), 64)) + "\n";
}

HttpsFiles::HttpsFiles() {
  dir_ = make_owned_temp_dir("ormel-https-");
  const TestCa& ca = test_ca();
  ChildProcess::Options o;
  o.capture_stdout = true;
  o.output_file = dir_ / "server.log";
  child_.start({"/usr/bin/python3", std::string(ORMEL_SOURCE_DIR) + "/tests/support/https_files.py",
                dir_.string(), ca.server.cert.string(), ca.server.key.string()},
               o);
  std::string line;
  // Lines other than "READY <port>" are skipped; if output ends without one, the constructor
  // throws.
  while (child_.read_line(line, 60000)) {
    std::istringstream in(line);
    std::string word;
    unsigned port = 0;
    if (in >> word >> port && word == "READY") {
      port_ = static_cast<uint16_t>(port);
      return;
    }
  }
  throw std::runtime_error("the HTTPS file server did not start");
}

// The server is stopped before its folder is removed, and the error_code keeps a failed removal
// from throwing in a destructor.
HttpsFiles::~HttpsFiles() {
  child_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void HttpsFiles::put(const std::string& name, const std::string& bytes) {
  // Overwrites any earlier file of that name; the temporary stream flushes and closes at the end
  // of the statement.
  std::ofstream(dir_ / name, std::ios::binary) << bytes;
}

std::string HttpsFiles::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + "/" + path;
}

std::vector<std::string> HttpsFiles::requests() const {
  std::vector<std::string> out;
  // A missing log gives an empty list.
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Json signed_manifest(const TestSigningKey& key, const std::string& version, const std::string& url,
                     const std::string& bytes, const std::string& notes,
                     const std::string& comment) {
  return Json{{"version", version},
              {"notes", notes},
              {"pub_date", "2025-03-01T10:00:00Z"},
              {"url", url},
              {"signature",
               base64(key.sign(bytes, true, comment.empty() ? version_label(version) : comment))}};
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // Names only, sorted, hidden files included, subfolders not entered.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

std::string program_of_version(const std::string& version, size_t size) {
  // The trailing "#" turns the padding into a shell comment after exit; a size below the script's
  // length leaves it unpadded.
  std::string p = "#!/bin/sh\necho '" + version_label(version) + "'\nexit 0\n#";
  if (p.size() < size) p.append(size - p.size(), 'n');
  return p;
}

}  // namespace ormel::test
