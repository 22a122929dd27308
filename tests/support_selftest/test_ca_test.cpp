/*
 * Checks the process-wide test certificate authority with the openssl command-line tool, run
 * through run_process. The verify helper builds one openssl verify call against the CA file, with
 * extra options placed before the certificate. The tests cover the server certificate for each
 * local name, the certificates meant to fail, and matching key pairs. They also check that
 * TrustTestCa points the TLS environment variables at the CA and restores them when it goes out of
 * scope.
 */
#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ormel::test {
namespace {

ProcessResult verify(const CertKey& ck, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"openssl", "verify", "-CAfile", test_ca().ca_pem.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // openssl verify takes the certificate to check as its last argument, after all options.
  argv.push_back(ck.cert.string());
  return run_process(argv);
}

TEST(TestCa, ServerCertificateVerifiesForEveryLocalName) {
  const TestCa& ca = test_ca();
  // test_ca() returns the same object on every call.
  EXPECT_EQ(&ca, &test_ca()) << "made once per process";
  std::vector<std::vector<std::string>> checks{
      {"-verify_hostname", "localhost"}, {"-verify_ip", "127.0.0.1"}, {"-verify_ip", "::1"}};
  for (auto& n : test_ca_server_names()) checks.push_back({"-verify_hostname", n});
  for (auto& c : checks) {
    auto r = verify(ca.server, c);
    EXPECT_TRUE(r.ok()) << c[1] << ": " << r.output << r.errors;
  }
  // A name the certificate does not carry must fail, which shows the passing checks above really
  // test the names.
  auto wrong = verify(ca.server, {"-verify_hostname", "other.example.test"});
  EXPECT_FALSE(wrong.ok());
}

TEST(TestCa, NegativeCertificatesFailVerification) {
  struct Case {
    const char* what;
    CertKey cert;
    std::vector<std::string> extra;
    const char* error;
  };
  const Case cases[] = {
      {"self-signed", test_ca().untrusted, {}, "self-signed"},
      {"expired", expired_server_cert(), {}, "expired"},
      {"wrong name", wrong_name_server_cert(), {"-verify_hostname", "localhost"}, "mismatch"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.cert, c.extra);
    EXPECT_FALSE(r.ok()) << c.what;
    // Output and errors are searched together because the reason may be printed on either stream.
    EXPECT_NE((r.output + r.errors).find(c.error), std::string::npos) << c.what << ": " << r.output << r.errors;
  }
  // The wrong-name certificate is otherwise sound: the failure above is the name alone.
  EXPECT_TRUE(verify(wrong_name_server_cert(), {"-verify_hostname", "wrong.example.test"}).ok());
}

TEST(TestCa, KeysMatchCertificatesAndTrustScopeRestoresEnvironment) {
  for (const CertKey& ck : {test_ca().server, test_ca().untrusted}) {
    auto a = run_process({"openssl", "x509", "-noout", "-pubkey", "-in", ck.cert.string()});
    // Both commands print the public key as PEM text, so equal output means the key file belongs
    // to the certificate.
    auto b = run_process({"openssl", "pkey", "-pubout", "-in", ck.key.string()});
    ASSERT_TRUE(a.ok() && b.ok()) << a.errors << b.errors;
    EXPECT_EQ(a.output, b.output) << ck.cert;
  }
  // This sets a known prior value, which must come back once trust leaves its scope.
  ScopedEnv before("SSL_CERT_FILE", "/before.pem");
  {
    TrustTestCa trust;
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), test_ca().ca_pem.string());
    EXPECT_EQ(std::string(std::getenv("CURL_CA_BUNDLE")), test_ca().ca_pem.string());
    // SSL_CERT_DIR points at an empty directory, so no other certificates are found there.
    EXPECT_TRUE(std::filesystem::is_empty(std::getenv("SSL_CERT_DIR")));
  }
  EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), "/before.pem");
}

}  // namespace
}  // namespace ormel::test
