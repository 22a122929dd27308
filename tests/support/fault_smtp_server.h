#pragma once
// An SMTP submission server that fails on the test's word: implicit TLS from the first byte
// (the test CA's certificate) on 127.0.0.1, one thread per connection, AUTH PLAIN and LOGIN
// for its users. Each accepted connection takes the next fault of a queue (none left: no
// fault), so a test can lay out what the next tries of the program will meet.
//
//   test::FaultSmtpServer smtp;          // alice/alicepw, bob/bobpw, a free port
//   smtp.add_faults({test::SmtpFault::DeferAfterEnd, test::SmtpFault::None});
//   smtp.set_hook([&](test::SmtpPoint p, const std::string& user) {
//     if (p == test::SmtpPoint::EndReceived) ::kill(client_pid, SIGKILL);
//   });
//   ... the program sends to 127.0.0.1:smtp.port() with implicit TLS ...
//   ASSERT_TRUE(smtp.wait_for([&] { return smtp.messages().size() == 2; }));
//   EXPECT_FALSE(smtp.messages()[0].kept);
//
// The program speaks implicit TLS on port 465 and STARTTLS on any other: a test of the whole
// program puts the server there (FaultSmtpServerOptions::port, and starttls_port for 587) and
// the account's server at "127.0.0.1". On the STARTTLS port a session begins in plain text: its
// EHLO offers STARTTLS and whatever SIZE the test has it say there (set_size_limit_before_tls),
// every other command but QUIT, NOOP and RSET is answered 530, and after the handshake the
// session goes on as on the implicit port (no greeting; the EHLO inside says the real limit).
// A fault strikes once, at its first occasion in its connection; after it the session goes
// on as usual (DeferAtMail: a second MAIL is taken). The listener's receive buffer is small
// (4 KB), inherited by every connection, so a message the server stops reading really stays
// in the client's send queue; what the server read is counted after TLS, which takes the
// socket's bytes a whole record (up to 16 KB) at a time. Writing to a client that went away
// fails quietly (SIGPIPE is blocked in the server's threads).
//
// The server behaves as a real one and the kernel under it do: it reads whatever still
// arrives on a connection the client gave up on (a plain close() leaves the client's queued
// bytes on their way, the message's end among them; only an abortive close discards them and
// sends a reset), and stores a message whose end it read whatever becomes of the connection
// after that. A close of its own with bytes of the client still unread makes the kernel send a
// reset. Every connection ends on its own within a bound once its client is gone (a stall
// that never ends is the test's choice: StallInData without hold_ms).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "support/fault_queue.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/tls_peer.h"

namespace ormel::test {

enum class SmtpFault {
  None,
  RefuseConnection,     // reset at once after accept, before TLS: unreachable for that try
  TlsAlert,             // the ClientHello answered with a fatal handshake_failure alert, then FIN
  GreetingRefused,      // "421 4.3.2 Service not available" as the greeting, then FIN
  AuthRefused,          // 535 5.7.8 to every AUTH
  DeferAtMail,          // 451 4.3.0 to the first MAIL FROM; then as usual
  RecipientRefused,     // 550 5.1.1 to the second RCPT TO (a message to one recipient meets none)
  DeferAfterEnd,        // the whole message read, 451 4.3.0 to its end (not kept)
  RejectAfterEnd,       // the same with 550 5.7.1 (not kept)
  // The whole message read (kept when the plan says so: a server that stored it, or one that
  // failed before storing), then:
  SilentAfterEnd,       //   no answer; held until the client closes
  CloseAfterEnd,        //   TLS close_notify and FIN
  BrokenReplyAfterEnd,  //   "OK THANKS" instead of a reply; held until the client closes
  ResetAfterEnd,        //   a reset (SO_LINGER 0), no answer
  DropBeforeQuit,       // 250 to the end (kept), then the server closes without waiting for QUIT
  StallInData,          // after 354 at most after_bytes more read, then nothing for hold_ms
  TrickleInData,        // after 354 trickle_bytes every trickle_interval_ms; 250 (kept) at its end
  CloseInData,          // after 354 after_bytes more read, then a reset (SO_LINGER 0)
  // After 354 after_bytes more read, "552 5.3.4 Message size exceeds fixed limit", then the
  // server closes with the client's bytes unread (the kernel sends a reset).
  RefuseInData,
};

const char* smtp_fault_name(SmtpFault fault);

// A TLS 1.3 record of the server's own that carries no application data, as a real server
// sends them at times of its choosing: a KeyUpdate that asks the client to update its keys too,
// or a session ticket.
struct SmtpTlsRecord {
  bool ticket = false;
  // Sent once this many bytes of the message were read after the 354 (a message shorter than
  // that meets it after its end, before the reply); SIZE_MAX: after the end, before the reply.
  size_t after_bytes = SIZE_MAX;
};

// A fault with its details; a plain SmtpFault converts to one with the defaults.
struct SmtpFaultPlan {
  SmtpFault fault = SmtpFault::None;
  // SilentAfterEnd, CloseAfterEnd, BrokenReplyAfterEnd, ResetAfterEnd: whether the server
  // stored the message before it failed.
  bool keeps = true;
  // StallInData, CloseInData, RefuseInData: bytes of the message read after the 354 before the
  // fault strikes; 0: FaultSmtpServerOptions::stall_bytes. A message shorter than that is
  // read whole and taken as usual.
  size_t after_bytes = 0;
  // StallInData: how long nothing is read (the link is down). < 0: until the client's close or
  // reset reaches the server, which a close whose FIN waits behind unsent bytes never does.
  // Then, with comes_back, the server reads on (what the client's system still sends lands);
  // without, it resets the connection.
  int hold_ms = -1;
  bool comes_back = true;
  // TrickleInData: how long the trickle lasts before the server reads at full speed; < 0: to
  // the message's end.
  int slow_ms = -1;
  // TLS records of the server's own in the connection's first message, in the order of their
  // after_bytes (with any fault or none). None: those of FaultSmtpServer::add_tls_records.
  std::vector<SmtpTlsRecord> records;

  SmtpFaultPlan() = default;
  SmtpFaultPlan(SmtpFault f) : fault(f) {}  // NOLINT(google-explicit-constructor): on purpose
};

enum class SmtpPoint {
  DataBegun,    // the 354 was written
  EndReceived,  // the message's final "." was read and recorded; nothing answered yet
  // The 250 to the final "." was written (handed to the socket: after a kill at EndReceived
  // that still works, the client having only just gone).
  Accepted,
  ReplyRead,  // the client spoke after the reply to the final "." (its QUIT): it had read it
};

struct FaultSmtpUser {
  std::string name;
  std::string password;
};

struct FaultSmtpServerOptions {
  // 0: a free port. A fixed one (465, for the program's implicit-TLS choice) needs
  // scripts/in-test-env and holds the port for the server's lifetime.
  uint16_t port = 0;
  std::vector<FaultSmtpUser> users = {{"alice", "alicepw"}, {"bob", "bobpw"}};
  // The AUTH mechanisms EHLO offers (the client prefers PLAIN when offered).
  std::string auth_mechanisms = "PLAIN LOGIN";
  CertKey cert;  // empty: test_ca().server
  // StallInData, CloseInData and RefuseInData without after_bytes: bytes of the message read
  // after the 354.
  size_t stall_bytes = 4096;
  // TrickleInData: a piece of this many bytes, then a pause of trickle_interval_ms.
  size_t trickle_bytes = 4096;
  int trickle_interval_ms = 200;
  // The longest wait for the client's next command or message bytes, and for its TLS
  // handshake; past it the server closes. Holds (Silent, BrokenReply, a Stall without
  // hold_ms) have no bound but the client's close and stop().
  int idle_timeout_ms = 60000;
  // A second port whose sessions begin in plain text and upgrade with STARTTLS (0: none). The
  // fault queue, the users and the records are the same as the first port's.
  uint16_t starttls_port = 0;
};

// A message whose final "." was read.
struct FaultSmtpMessage {
  std::string data;                  // dot-unstuffing undone, line ends as sent
  std::string auth_user;             // the login it came under
  std::string mail_from;             // the reverse path without brackets or parameters
  std::vector<std::string> rcpt_to;  // in order, without brackets
  SmtpFault fault = SmtpFault::None;  // of its connection
  // The server took it: answered 250 (whether or not the client was there to read it), or
  // the fault keeps it (SilentAfterEnd, CloseAfterEnd, BrokenReplyAfterEnd, ResetAfterEnd with
  // keeps).
  bool kept = false;
  int connection = 0;  // index into connection_records()
};

// What one connection came to, as the server saw it.
struct FaultSmtpConnection {
  SmtpFaultPlan plan;                // the fault it took
  std::chrono::steady_clock::time_point accepted;  // when the server accepted it
  bool starttls = false;             // on the STARTTLS port
  size_t size_limit_before_tls = 0;  // announced in the EHLO before STARTTLS (0: none)
  std::string user;                  // the login name of its last AUTH, taken or refused
  int auth_refusals = 0;             // 535 answers
  std::string mail_from;             // of its last transaction
  std::vector<std::string> rcpt_to;  // every RCPT TO of its last transaction, refused ones too
  // The last 4xx or 5xx answer to MAIL, RCPT, the data or its end (written while the client
  // was there to read it).
  int refusal = 0;
  std::string refusal_text;          // its words after the code, without the line's end
  size_t size_limit = 0;             // announced in EHLO (0: none)
  size_t size_offered = 0;           // MAIL FROM's SIZE= (0: none)
  bool data_begun = false;           // a 354 was written
  bool end_received = false;         // the message's final "." was read
  int end_reply = 0;                 // the code written to it (in the data too: a 552); 0 none
  // A command came after that reply (the client had read it), or the server closed in a way
  // that leaves the client in no doubt (a refusal followed by its close).
  bool reply_read = false;
  bool kept = false;
  bool ended = false;                // the connection's thread is done
  int records_sent = 0;              // TLS records of the plan written (SmtpTlsRecord)
  // The client went away in the middle of the message, before its end, and how long the server
  // had waited for its next bytes by then (while it read on: not in a stall or a trickle of
  // its own).
  bool gone_in_data = false;
  int gone_after_quiet_ms = 0;
};

class FaultSmtpServer : public FaultQueue<SmtpFaultPlan, SmtpPoint> {
 public:
  // Throws std::runtime_error when it cannot listen or load the certificate.
  explicit FaultSmtpServer(FaultSmtpServerOptions options = {});
  ~FaultSmtpServer();  // stop()

  uint16_t port() const { return listener_->port(); }

  // The queue (add_faults, clear_faults, faults_left), the hook (set_hook) and wait_for
  // come from FaultQueue: each connection takes a fault when it is accepted.

  // The largest message the server takes, announced in EHLO as SIZE (0: none announced, no
  // limit). A MAIL FROM with a larger SIZE= is answered 552; a message that grows past it in the
  // data is answered 552 there and the connection closed (as RefuseInData). Each connection
  // keeps the limit it began with.
  void set_size_limit(size_t bytes) { size_limit_ = bytes; }
  // What the EHLO before STARTTLS announces as SIZE (nothing of it binds the server): SIZE_MAX,
  // the limit inside (set_size_limit); 0, none; else that many bytes. Each connection keeps the
  // words it began with.
  void set_size_limit_before_tls(size_t bytes) { size_limit_before_tls_ = bytes; }

  // A line too slow for the data: while on, every new connection (on either port) trickles the
  // message to its end (TrickleInData without slow_ms) and takes nothing of the fault queue.
  void set_slow_line(bool slow) { slow_line_ = slow; }

  // TLS records of the server's own for the next connections, one list each in order (after
  // those queued already), for a connection whose plan names none; none left: none.
  void add_tls_records(const std::vector<std::vector<SmtpTlsRecord>>& lists);

  // While on, every new connection is reset at once after accept (before TLS), as
  // RefuseConnection does, without taking a fault of the queue; open ones stay.
  void set_unreachable(bool unreachable) { unreachable_ = unreachable; }

  // A user who can log in from now on, or a new password for one (the old one is refused
  // from now on).
  void set_user(const std::string& name, const std::string& password);

  // Connections accepted since the start or the last reset_records().
  int connections() const;
  // Connections whose thread still runs (a hold included).
  int open_connections() const {
    return listener_->running() + (starttls_listener_ ? starttls_listener_->running() : 0);
  }
  std::vector<FaultSmtpMessage> messages() const;
  // Every connection since the start or the last reset_records(), in the order accepted
  // (refused ones too).
  std::vector<FaultSmtpConnection> connection_records() const;
  // Forgets the messages, the connections' records and their count. Connections still open
  // go on recording into records of their own that are not kept.
  void reset_records();

  // Ends every connection (holds included) and the listener, and joins their threads.
  void stop();

 private:
  struct Session;
  // Changes the record of connection `index` of the current records under the lock (nothing
  // when the records were reset since it began).
  template <class F>
  void record(int index, uint64_t generation, F&& change);
  // A new connection on either port: its plan and record; the work of its thread.
  std::function<void()> accept(int fd, bool starttls);

  FaultSmtpServerOptions options_;
  std::unique_ptr<PortLock> port_lock_;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mutex_;
  std::atomic<bool> unreachable_{false};
  std::atomic<size_t> size_limit_{0};
  std::atomic<size_t> size_limit_before_tls_{SIZE_MAX};
  std::atomic<bool> slow_line_{false};
  std::atomic<bool> stopping_{false};  // set by stop(): every session's work ends soon after
  std::map<std::string, std::string> users_;
  std::deque<std::vector<SmtpTlsRecord>> records_;
  uint64_t generation_ = 0;  // of the records; reset_records() starts a new one
  std::vector<FaultSmtpMessage> messages_;
  std::vector<FaultSmtpConnection> connections_;
  std::unique_ptr<LoopbackListener> listener_;  // last: their threads use the rest
  std::unique_ptr<LoopbackListener> starttls_listener_;
};

}  // namespace ormel::test
