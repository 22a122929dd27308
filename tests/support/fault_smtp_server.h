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
// The program itself speaks implicit TLS on port 465 only: a test of the whole program puts
// the server there (FaultSmtpServerOptions::port) and the account's server at "127.0.0.1".
// A fault strikes once, at its first occasion in its connection; after it the session goes
// on as usual (DeferAtMail: a second MAIL is taken). The listener's receive buffer is small
// (4 KB), inherited by every connection, so a message the server stops reading really stays
// in the client's send queue; what the server read is counted after TLS, which takes the
// socket's bytes a whole record (up to 16 KB) at a time. Writing to a client that went away
// fails quietly (SIGPIPE is blocked in the server's threads).
#include <cstdint>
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
  AuthRefused,          // 535 5.7.8 to every AUTH
  DeferAtMail,          // 451 4.3.0 to the first MAIL FROM; then as usual
  DeferAfterEnd,        // the whole message read, 451 4.3.0 to its end (not kept)
  RejectAfterEnd,       // the same with 550 5.7.1 (not kept)
  SilentAfterEnd,       // the whole message read (kept), no answer; held until the client closes
  CloseAfterEnd,        // the whole message read (kept), then TLS close_notify and FIN
  BrokenReplyAfterEnd,  // the whole message read (kept), "OK THANKS" instead of a reply; held
  StallInData,          // after 354 at most stall_bytes more read, then nothing; held
  TrickleInData,        // after 354 trickle_bytes every trickle_interval_ms; 250 (kept) at its end
  CloseInData,          // after 354 stall_bytes more read, then a reset (SO_LINGER 0)
};

const char* smtp_fault_name(SmtpFault fault);

enum class SmtpPoint {
  EndReceived,  // the message's final "." was read and recorded; nothing answered yet
  // The 250 to the final "." was written (handed to the socket: after a kill at EndReceived
  // that still works, the client having only just gone).
  Accepted,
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
  // StallInData and CloseInData: bytes of the message read after the 354.
  size_t stall_bytes = 4096;
  // TrickleInData: a piece of this many bytes, then a pause of trickle_interval_ms.
  size_t trickle_bytes = 4096;
  int trickle_interval_ms = 200;
  // The longest wait for the client's next command or message bytes, and for its TLS
  // handshake; past it the server closes. Holds (Silent, BrokenReply, Stall) have no bound
  // but the client's close and stop().
  int idle_timeout_ms = 60000;
};

// A message whose final "." was read.
struct FaultSmtpMessage {
  std::string data;                  // dot-unstuffing undone, line ends as sent
  std::string auth_user;             // the login it came under
  std::string mail_from;             // the reverse path without brackets or parameters
  std::vector<std::string> rcpt_to;  // in order, without brackets
  SmtpFault fault = SmtpFault::None;  // of its connection
  // The server took it: answered 250 (whether or not the client was there to read it), or
  // the fault keeps it (SilentAfterEnd, CloseAfterEnd, BrokenReplyAfterEnd).
  bool kept = false;
};

class FaultSmtpServer : public FaultQueue<SmtpFault, SmtpPoint> {
 public:
  // Throws std::runtime_error when it cannot listen or load the certificate.
  explicit FaultSmtpServer(FaultSmtpServerOptions options = {});
  ~FaultSmtpServer();  // stop()

  uint16_t port() const { return listener_->port(); }

  // The queue (add_faults, clear_faults, faults_left), the hook (set_hook) and wait_for
  // come from FaultQueue: each connection takes a fault when it is accepted.

  // Connections accepted since the start or the last reset_records().
  int connections() const;
  // Connections whose thread still runs (a hold included).
  int open_connections() const { return listener_->running(); }
  std::vector<FaultSmtpMessage> messages() const;
  // Forgets the messages and the count of connections.
  void reset_records();

  // Ends every connection (holds included) and the listener, and joins their threads.
  void stop();

 private:
  struct Session;

  FaultSmtpServerOptions options_;
  std::unique_ptr<PortLock> port_lock_;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::vector<FaultSmtpMessage> messages_;
  std::unique_ptr<LoopbackListener> listener_;  // last: its threads use the rest
};

}  // namespace ormel::test
