/*
 * Builds the per-process test certificate authority by running the openssl command line tool into
 * a temporary folder, and issues further server certificates from it on demand. One function-local
 * CaStore holds the root, the built-in server and untrusted pairs, a cache of issued pairs by
 * label and a mutex; test_ca() fills it on first use and its destructor removes the folder at
 * process exit. sign_leaf makes a key and request, then signs it with the root through `openssl
 * x509 -req` for 30 days, or through `openssl ca` when explicit dates are wanted.
 */
#include "support/test_ca.h"

#include <stdlib.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ormel::test {

namespace fs = std::filesystem;

namespace {

// Owns the folder until the process ends.
struct CaStore {
  TestCa ca;
  // Issued pairs by label, so a repeated label returns the first pair whatever names or dates come
  // with it.
  std::map<std::string, CertKey> issued;
  std::mutex mutex;
  bool made = false;
  ~CaStore() {
    if (!ca.dir.empty()) {
      std::error_code ec;
      fs::remove_all(ca.dir, ec);
    }
  }
};

CaStore& store() {
  static CaStore s;
  return s;
}

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv);
  // Throws std::runtime_error naming the whole command line and carrying the tool's error output.
  if (!r.ok()) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("test CA: " + cmd + "failed: " + r.errors);
  }
}

bool is_ip(const std::string& name) {
  return name.find(':') != std::string::npos ||
         name.find_first_not_of("0123456789.") == std::string::npos;
}

std::string san_list(const std::vector<std::string>& names) {
  std::string s;
  for (auto& n : names) {
    if (!s.empty()) s += ",";
    s += (is_ip(n) ? "IP:" : "DNS:") + n;
  }
  return s;
}

// EC keys: generated in milliseconds, and every TLS peer we test with accepts them.
std::vector<std::string> new_key(const fs::path& key) {
  // Options for `openssl req`: a new P-256 key written unencrypted (-nodes) to `key`.
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
          key.string()};
}

void write_server_ext(const fs::path& ext, const std::vector<std::string>& names) {
  write_file(ext, "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=" + san_list(names) + "\n");
}

CertKey sign_leaf(const TestCa& ca, const std::string& label, const std::vector<std::string>& names,
                  const std::string& not_before, const std::string& not_after) {
  CertKey out{ca.dir / (label + ".pem"), ca.dir / (label + ".key")};
  const fs::path csr = ca.dir / (label + ".csr");
  const fs::path ext = ca.dir / (label + ".ext");
  // The common name is the first subject name, or localhost when none are given; all names reach
  // the certificate through the extension file.
  const std::string cn = names.empty() ? "localhost" : names.front();
  auto req = std::vector<std::string>{"req"};
  auto k = new_key(out.key);
  req.insert(req.end(), k.begin(), k.end());
  req.insert(req.end(), {"-out", csr.string(), "-subj", "/CN=" + cn});
  openssl(req);
  write_server_ext(ext, names);
  if (not_before.empty() && not_after.empty()) {
    // -CAcreateserial makes ca.srl on the first signing; later leaves share it.
    openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.ca_pem.string(), "-CAkey",
             ca.ca_key.string(), "-CAcreateserial", "-CAserial", (ca.dir / "ca.srl").string(),
             "-out", out.cert.string(), "-days", "30", "-extfile", ext.string()});
  } else {
    // Only `openssl ca` takes explicit validity dates.
    const fs::path cadb = ca.dir / ("db-" + label);
    // Each label gets its own openssl ca database folder with an empty index and its own serial
    // file, kept apart from other labels.
    fs::create_directories(cadb);
    write_file(cadb / "index.txt", "");
    write_file(cadb / "serial", "1000\n");
    const fs::path cnf = cadb / "ca.cnf";
    write_file(cnf, "[ca]\ndefault_ca = test\n[test]\n"
                    "database = " + (cadb / "index.txt").string() + "\n"
                    "new_certs_dir = " + cadb.string() + "\n"
                    "serial = " + (cadb / "serial").string() + "\n"
                    "default_md = sha256\npolicy = any\nunique_subject = no\n"
                    "[any]\ncommonName = supplied\n");
    // A missing bound falls back to 2020-01-01 or 2099-12-31, so giving only a past not_after
    // yields an expired certificate and only a future not_before one not yet valid.
    openssl({"ca", "-batch", "-notext", "-config", cnf.string(), "-cert", ca.ca_pem.string(),
             "-keyfile", ca.ca_key.string(), "-in", csr.string(), "-out", out.cert.string(),
             "-startdate", not_before.empty() ? "20200101000000Z" : not_before, "-enddate",
             not_after.empty() ? "20991231000000Z" : not_after, "-extfile", ext.string()});
  }
  return out;
}

std::vector<std::string> default_names() {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  for (auto& n : test_ca_server_names()) names.push_back(n);
  return names;
}

void make_ca(TestCa& ca) {
  ca.dir = make_owned_temp_dir("ormel-ca-");
  ca.ca_pem = ca.dir / "ca.pem";
  ca.ca_key = ca.dir / "ca.key";
  auto req = std::vector<std::string>{"req", "-x509"};
  auto k = new_key(ca.ca_key);
  req.insert(req.end(), k.begin(), k.end());
  req.insert(req.end(), {"-out", ca.ca_pem.string(), "-days", "30", "-subj", "/CN=Ormel Test CA",
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(req);
  ca.server = sign_leaf(ca, "server", default_names(), {}, {});

  ca.untrusted = {ca.dir / "untrusted.pem", ca.dir / "untrusted.key"};
  auto self = std::vector<std::string>{"req", "-x509"};
  k = new_key(ca.untrusted.key);
  self.insert(self.end(), k.begin(), k.end());
  // The untrusted pair carries the same names but is self-signed, not issued by the root, so
  // verification against ca.pem fails on the issuer.
  self.insert(self.end(), {"-out", ca.untrusted.cert.string(), "-days", "30", "-subj",
                           "/CN=localhost", "-addext", "subjectAltName=" + san_list(default_names()),
                           "-addext", "extendedKeyUsage=serverAuth"});
  openssl(self);
}

}  // namespace

const std::vector<std::string>& test_ca_server_names() {
  static const std::vector<std::string> names{"imap.example.test", "smtp.example.test",
                                              "mail.example.test"};
  return names;
}

const TestCa& test_ca() {
  CaStore& s = store();
  std::lock_guard lock(s.mutex);
  // made stays false when make_ca throws, so a later call tries again.
  if (!s.made) {
    make_ca(s.ca);
    s.made = true;
  }
  return s.ca;
}

CertKey issue_server_cert(const std::string& label, const std::vector<std::string>& names,
                          const std::string& not_before, const std::string& not_after) {
  // Labels become file names in the CA folder; server, untrusted and ca are refused because their
  // files would replace the built-in ones.
  if (label.empty() || label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") !=
                           std::string::npos ||
      label == "server" || label == "untrusted" || label == "ca")
    throw std::invalid_argument("test CA: bad certificate label: " + label);
  // test_ca() is called before s.mutex is taken, since it locks the same mutex itself.
  const TestCa& ca = test_ca();
  CaStore& s = store();
  std::lock_guard lock(s.mutex);
  auto it = s.issued.find(label);
  if (it != s.issued.end()) return it->second;
  CertKey ck = sign_leaf(ca, label, names, not_before, not_after);
  s.issued.emplace(label, ck);
  return ck;
}

CertKey expired_server_cert() {
  return issue_server_cert("expired", default_names(), "20200101000000Z", "20200201000000Z");
}

CertKey wrong_name_server_cert() {
  return issue_server_cert("wrong-name", {"wrong.example.test"});
}

namespace {
fs::path empty_cert_dir() {
  // SSL_CERT_DIR points at this empty folder so no other certificate folder is searched;
  // create_directories does nothing when it already exists.
  const fs::path d = test_ca().dir / "empty-certs";
  fs::create_directories(d);
  return d;
}
}  // namespace

TrustTestCa::TrustTestCa()
    : file_("SSL_CERT_FILE", test_ca().ca_pem.string()),
      dir_("SSL_CERT_DIR", empty_cert_dir().string()),
      curl_("CURL_CA_BUNDLE", test_ca().ca_pem.string()) {}

}  // namespace ormel::test
