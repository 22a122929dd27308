#pragma once
// A real SMTP submission server for tests (aiosmtpd, tests/support/smtp_server.py): STARTTLS
// required on one port (AUTH only after it), implicit TLS on another, the test CA's
// certificate, configured users (PLAIN, LOGIN), optional scripted refusals. Every accepted
// message is kept and readable with deliveries().
//
//   ORMEL_REQUIRE_TEST_NETNS();
//   test::SmtpServer smtp;               // 587 STARTTLS, 465 TLS; alice/alicepw, bob/bobpw
//   smtp.start();
//   ... the program sends ...
//   ASSERT_EQ(smtp.deliveries().size(), 1u);
//   EXPECT_EQ(smtp.deliveries()[0].rcpt_to, std::vector<std::string>{"bob@example.test"});
//
// A delivery is on disk before the server answers 250 to the end of DATA, so no waiting is
// needed after the client saw that answer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel::test {

struct SmtpUser {
  std::string name;
  std::string password;
};

struct SmtpServerOptions {
  // Fixed ports need scripts/in-test-env (they listen on 127.0.0.1 and ::1 of this process's
  // namespace); 0 picks a free port on 127.0.0.1 and works anywhere.
  uint16_t starttls_port = 587;
  uint16_t tls_port = 465;
  std::vector<SmtpUser> users = {{"alice", "alicepw"}, {"bob", "bobpw"}};
  bool require_auth = true;  // MAIL, RCPT, DATA refused (530) until AUTH succeeded
  // RCPT TO refused when the address starts with one of these: 550 5.1.1 / 451 4.3.0.
  std::vector<std::string> reject_rcpt_550;
  std::vector<std::string> reject_rcpt_451;
  bool noop_502 = false;  // NOOP answered with 502 5.5.1
  // The answer to the end of DATA comes this long after the message was stored.
  int data_delay_ms = 0;
  // The answer to QUIT comes this long after it arrived (each one noted, see quits_held()).
  int quit_delay_ms = 0;
  // The largest message taken, announced as "SIZE n" (aiosmtpd refuses more with 552); 0:
  // aiosmtpd's own 32 MiB.
  uint64_t size_limit = 0;
  CertKey cert;           // empty: test_ca().server
};

struct SmtpDelivery {
  uint16_t port = 0;               // where it came in
  bool tls = false;                // after STARTTLS or on the implicit-TLS port
  std::string auth_user;           // empty when not authenticated
  std::string helo;                // the EHLO/HELO name
  std::string mail_from;           // reverse path without brackets; empty for <>
  std::vector<std::string> mail_options;  // e.g. "SIZE=123", "BODY=8BITMIME"
  std::vector<std::string> rcpt_to;       // accepted recipients, in order
  std::string data;                // message bytes as sent after DATA, dot-stuffing removed
};

struct SmtpAuthAttempt {
  uint16_t port = 0;
  bool tls = false;
  std::string mechanism;  // "PLAIN" or "LOGIN"
  std::string user;
  bool ok = false;
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpServerOptions options = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Starts the server and waits for its ready line; throws std::runtime_error with the log.
  void start();
  void stop();
  bool running();

  uint16_t starttls_port() const { return starttls_port_; }
  uint16_t tls_port() const { return tls_port_; }
  // Accepted messages so far, in arrival order.
  std::vector<SmtpDelivery> deliveries() const;
  // Every AUTH that reached the credential check, in order.
  std::vector<SmtpAuthAttempt> auth_attempts() const;

  std::filesystem::path ca_file() const { return test_ca().ca_pem; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string log() const;
  // QUIT commands that were held back by quit_delay_ms so far.
  int quits_held() const;

 private:
  SmtpServerOptions options_;
  std::filesystem::path dir_;
  uint16_t starttls_port_ = 0;
  uint16_t tls_port_ = 0;
  ChildProcess child_;
  std::unique_ptr<PortLock> ports_;
};

}  // namespace ormel::test
