#pragma once
// A real Dovecot IMAP server for one test (or one suite): private configuration in a short
// temporary folder, its own users, the test CA's certificate, STARTTLS on 143 and implicit TLS
// on 993 of the loopback (127.0.0.1 and ::1). Needs scripts/in-test-env as root; guard tests
// with ORMEL_REQUIRE_TEST_NETNS(). Mail is stored as uid/gid 65534 in maildir++ layout.
//
//   ORMEL_REQUIRE_TEST_NETNS();
//   test::Dovecot dovecot;             // alice/alicepw, bob/bobpw, carol/carolpw, dave/davepw
//   dovecot.start();
//   test::TrustTestCa trust;           // SSL_CERT_FILE -> the test CA
//   dovecot.save("alice", "INBOX", test::TestMessage{.subject = "Hi"}.text());
//
// Note: Dovecot treats loopback connections as secure, so it accepts LOGIN on 143 before
// STARTTLS here. Whether the client ever sends a password in clear is a scripted-server test.
//
// Helpers throw std::runtime_error (with dovecot's log or doveadm's output) on failure, which
// fails the test with that text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel::test {

struct DovecotUser {
  std::string name;
  std::string password;
};

struct DovecotOptions {
  std::vector<DovecotUser> users = {
      {"alice", "alicepw"}, {"bob", "bobpw"}, {"carol", "carolpw"}, {"dave", "davepw"}};
  // A server without upper-case MOVE/UIDPLUS (and without CONDSTORE, QRESYNC, IDLE, ...):
  // imap_capability = IMAP4rev1 LITERAL+ SASL-IR NAMESPACE SPECIAL-USE move uidplus
  bool lowercase_capabilities = false;
  // Courier-style layout: separator "." and every folder under the prefix "INBOX."
  // (INBOX.Sent, INBOX.Drafts, ...).
  bool courier_namespace = false;
  // When not empty, imap_capability exactly (wins over lowercase_capabilities).
  std::string imap_capability;
  // Appended verbatim to the configuration. Dovecot's defaults apply otherwise, e.g. at most
  // 10 IMAP sessions per user and address: "protocol imap {\n mail_max_userip_connections =
  // 50\n}\n" raises that.
  std::string extra_config;
  // Server certificate; empty means test_ca().server.
  CertKey cert;
};

// Writes `count` messages straight into a maildir folder's cur/ (the folder with cur/new/tmp
// is made if missing) and chowns them to uid:gid. File names sort in index order, so the
// server gives them rising UIDs in that order. `message(i)` returns each text (CRLF);
// `flags` is the maildir info, letters in ASCII order ("S" = \Seen, "FS" = \Flagged \Seen,
// "RS" = \Answered \Seen, "" = none). Fast enough
// for 10,000 messages in about a second; usable without a running server (benchmarks).
void write_maildir_messages(const std::filesystem::path& folder, size_t count,
                            const std::function<std::string(size_t)>& message,
                            const std::string& flags = "S", unsigned uid = 65534,
                            unsigned gid = 65534);

// The default seeded message number i: From seed sender, Subject "Message <i>",
// Message-ID "<seed-<i>@example.test>", dates rising by a minute.
std::string seed_message(size_t i);

class Dovecot {
 public:
  static constexpr uint16_t kImapPort = 143;   // STARTTLS
  static constexpr uint16_t kImapsPort = 993;  // implicit TLS

  explicit Dovecot(DovecotOptions options = {});
  ~Dovecot();  // stops the server and removes the folder with all mail
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Starts and waits until a TLS greeting on 993 works (holding ports 143/993 of this
  // process's namespace; see use_private_netns()).
  void start();
  // SIGTERM, then waits until 143 and 993 refuse connections.
  void stop();
  // Stop and start with the same configuration and mail.
  void restart();
  bool running();

  // A user who can log in from now on (also while running). Names: no colon, slash or space;
  // passwords: no colon or line break.
  void add_user(const std::string& name, const std::string& password);
  // The same for many at once: the file is written once and only the last one waited for
  // (the server rereads the file at most once a second).
  void add_users(const std::vector<DovecotUser>& users);

  const std::string& separator() const { return separator_; }  // "/" or "."
  // The IMAP name of a folder at top level: "Archive" or, Courier-style, "INBOX.Archive".
  // INBOX stays INBOX.
  std::string folder(const std::string& name) const;

  // `doveadm -c CONF args...`, with `input` on standard input. Never throws on a non-zero exit.
  ProcessResult doveadm(const std::vector<std::string>& args, const std::string& input = {});
  // Like doveadm() but throws on a non-zero exit; returns standard output.
  std::string doveadm_ok(const std::vector<std::string>& args, const std::string& input = {});

  // Mail changes behind the client's back. Mailboxes are IMAP names ("INBOX", "Archive",
  // "INBOX.Sent" in the Courier layout); flags are IMAP flags ("\\Seen $Label1").
  void save(const std::string& user, const std::string& mailbox, const std::string& message);
  void create_mailbox(const std::string& user, const std::string& mailbox);
  void flags_add(const std::string& user, const std::string& mailbox, uint32_t uid,
                 const std::string& flags);
  void flags_remove(const std::string& user, const std::string& mailbox, uint32_t uid,
                    const std::string& flags);
  void expunge(const std::string& user, const std::string& mailbox, uint32_t uid);
  void set_uid_validity(const std::string& user, const std::string& mailbox, uint32_t validity);
  uint32_t uid_validity(const std::string& user, const std::string& mailbox);
  // Drops the user's live IMAP sessions; returns false when there were none.
  bool kick(const std::string& user);
  // `doveadm fetch -u user FIELDS mailbox M SEARCH...`: fields like "uid flags hdr.subject",
  // search words like "all" or "uid 3:5". Output as doveadm prints it.
  std::string fetch(const std::string& user, const std::string& fields, const std::string& mailbox,
                    const std::string& search = "all");
  // UIDs of the mailbox, ascending.
  std::vector<uint32_t> uids(const std::string& user, const std::string& mailbox);

  // Seeds `count` messages straight into the mailbox on disk (see write_maildir_messages);
  // works before start() too. Creates the mailbox if missing.
  void seed_maildir(const std::string& user, const std::string& mailbox, size_t count,
                    const std::function<std::string(size_t)>& message = seed_message,
                    const std::string& flags = "S");

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path conf() const { return dir_ / "dovecot.conf"; }
  std::filesystem::path home(const std::string& user) const { return dir_ / "mail" / user; }
  // The maildir folder of a mailbox on disk.
  std::filesystem::path maildir(const std::string& user, const std::string& mailbox) const;
  // The CA that signed the server certificate (for SSL_CERT_FILE, or use TrustTestCa).
  std::filesystem::path ca_file() const { return test_ca().ca_pem; }
  // dovecot's log so far.
  std::string log() const;

 private:
  void write_config();
  void write_users();
  void make_home(const std::string& user);
  void wait_until_ready();
  void wait_until_closed();

  DovecotOptions options_;
  std::string separator_;
  std::filesystem::path dir_;
  std::vector<DovecotUser> users_;
  ChildProcess child_;
  std::unique_ptr<PortLock> ports_;
};

}  // namespace ormel::test
