#pragma once
// A certificate authority made for the test process with the openssl tool: a trusted root,
// a server certificate for the local host names and a self-signed one nobody trusts. Made
// once per process into a temporary folder that goes with the process; keys never leave it.
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace ormel::test {

struct CertKey {
  std::filesystem::path cert;  // PEM certificate
  std::filesystem::path key;   // PEM private key (unencrypted)
};

struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_pem;  // the root to trust (SSL_CERT_FILE)
  std::filesystem::path ca_key;
  // Signed by the root for localhost, 127.0.0.1, ::1 and test_ca_server_names().
  CertKey server;
  // Self-signed, same names, trusted by nobody.
  CertKey untrusted;
};

// The extra DNS names on the server certificate: imap.example.test, smtp.example.test,
// mail.example.test.
const std::vector<std::string>& test_ca_server_names();

// The process's CA, made on first use (thread safe). Throws std::runtime_error when openssl
// fails.
const TestCa& test_ca();

// A further server certificate signed by the test root, for exactly these subject names
// (DNS names, or IP addresses written as such). not_before/not_after in openssl's
// "YYYYMMDDHHMMSSZ" form make it expired or not yet valid; empty means valid now for 30 days.
// `label` names the files; the same label returns the cached pair.
CertKey issue_server_cert(const std::string& label, const std::vector<std::string>& names,
                          const std::string& not_before = {}, const std::string& not_after = {});

// Shorthands: signed by the root for localhost names but expired (2020); valid but only for
// wrong.example.test.
CertKey expired_server_cert();
CertKey wrong_name_server_cert();

// Makes OpenSSL clients of this process trust only the test root: SSL_CERT_FILE and
// CURL_CA_BUNDLE point to ca.pem and SSL_CERT_DIR to an empty folder, restored at scope exit.
class TrustTestCa {
 public:
  TrustTestCa();
 private:
  ScopedEnv file_, dir_, curl_;
};

}  // namespace ormel::test
