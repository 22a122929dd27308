#pragma once
// A scripted fake IMAP or SMTP server for faults a real server won't produce: one TCP listener
// on 127.0.0.1, one conversation script run in a thread, everything the client sent recorded.
//
// Script: one step per line; leading blanks, empty lines and lines starting with '#' are
// skipped.
//   S: text            send text + CRLF
//   C: text            read one line from the client; it must equal text (CRLF stripped)
//   C~ regex           read one line; it must match the ECMAScript regex as a whole
//   TLS                TLS handshake as the server now (implicit TLS: make it the first step)
//   STARTTLS           the same, after a STARTTLS exchange; fails if the client already sent
//                      bytes after its STARTTLS command (plaintext pipelining)
//   TLS_REFUSED        a handshake the client must abort (bad certificate); fails if it ends
//                      up established
//   SEND_RAW bytes     send bytes exactly, with escapes \r \n \t \\ \xNN (no CRLF added)
//   REPEAT n bytes     send bytes (as SEND_RAW) n times, for floods, with %N replaced by the
//                      copy's number (1, 2, ...); a client that closes meanwhile ends the
//                      script there without a failure
//   DATA               read an SMTP message up to its "." line and keep it (see messages())
//   DATA_PART n        read lines of an SMTP message until at least n of its bytes came (its
//                      "." line before fails), and go on with the rest unread
//   WAIT ms            pause
//   EXPECT_CLOSED      read until the client closes (what it sends meanwhile is recorded)
//   DROP               close the connection (FIN, no TLS close_notify)
//   RESET              close with SO_LINGER 0, so the client sees a reset
//   RESET_DURING_HANDSHAKE  wait for the client's first TLS bytes, then reset
//   ACCEPT             close the current connection and accept the next one
//   HOLD               stop here until the test calls release() (wait_held() waits for it),
//                      so the test can act while the client waits for the server
//   KEY_UPDATE         a TLS 1.3 KeyUpdate that asks the client to update its keys too (the
//                      client answers with one of its own), sent at once
//   TICKET             a TLS 1.3 NewSessionTicket, sent at once
//   BAD_RECORD         a TLS record the client cannot decrypt, written past TLS onto the socket
//                      (the client answers with an alert)
//   CORK / UNCORK      hold what the next steps send in the system (TCP_CORK), then let it go
//                      in one segment: records the client must find in one read
// The first connection is accepted before the first step. When the script ends the server
// closes the connection gracefully. A failed step records a failure and ends the script.
//
//   test::ScriptedServer server(R"(
//     S: * OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready
//     C: A1 STARTTLS
//     SEND_RAW A1 OK begin\r\n* OK injected\r\n
//     STARTTLS
//     C~ A2 CAPABILITY
//     DROP
//   )");
//   ... make the program connect to 127.0.0.1:server.port() ...
//   EXPECT_TRUE(server.completed());
//   EXPECT_FALSE(server.received_contains("alicepw"));
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel::test {

struct ScriptedServerOptions {
  // 0: a free port. A fixed one (e.g. 143, to test port-based TLS choices) needs
  // scripts/in-test-env and holds the port for the server's lifetime.
  uint16_t port = 0;
  CertKey cert;              // for the TLS steps; empty: test_ca().server
  int io_timeout_ms = 10000;  // longest wait for the client in any step (accept included)
  // The listener's receive buffer, inherited by each connection (0: the system's): small, a
  // message the script stops reading stays with the client.
  int receive_buffer = 0;
};

class ScriptedServer {
 public:
  // Throws std::invalid_argument for an unknown step, std::runtime_error when it cannot listen.
  explicit ScriptedServer(const std::string& script, ScriptedServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }

  // Waits until the script has ended (run to its end or failed); false on timeout.
  bool wait(int timeout_ms = 30000);
  // Waits, then succeeds when every step ran and none failed; the failure message carries
  // the failures and the transcript.
  ::testing::AssertionResult completed(int timeout_ms = 30000);

  // Everything the client sent in clear or inside TLS, in order (the TLS records themselves
  // are not included).
  std::string received() const;
  bool received_contains(std::string_view needle) const;
  // The lines read by C:/C~/DATA/EXPECT_CLOSED steps, without line ends.
  std::vector<std::string> received_lines() const;
  // When the first of those lines equal to `line` was read, if one was.
  std::optional<std::chrono::steady_clock::time_point> line_read_at(std::string_view line) const;
  std::vector<std::string> failures() const;
  // The messages read by DATA steps, still dot-stuffed, every line ending in CRLF.
  std::vector<std::string> messages() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Waits until the script has reached a HOLD step; false when it ended without one.
  bool wait_held();
  // Lets a script at (or coming to) its HOLD step go on.
  void release();
  // What happened, one entry per event ("S: ...", "C: ...", "-- TLS up", "!! ...").
  std::string transcript() const;

 private:
  struct Step {
    enum Kind {
      kSend, kExpect, kExpectRegex, kTls, kStartTls, kTlsRefused, kSendRaw, kWait,
      kExpectClosed, kDrop, kReset, kResetDuringHandshake, kAccept, kHold, kData, kRepeat,
      kDataPart, kKeyUpdate, kTicket, kBadRecord, kCork, kUncork
    } kind;
    std::string arg;
    int line;  // in the script, for messages
    uint64_t count = 0;  // kRepeat
  };
  struct Conn;

  void run();
  bool run_step(const Step& step);
  bool accept_next();
  void close_conn(bool graceful);
  void reset_conn();
  int read_line(std::string& line);  // as fill_status(), 1 with a line
  int fill_status();
  bool send(const std::string& bytes);
  bool handshake(std::string& error);
  void record(const std::string& entry);
  void fail(const std::string& why);
  bool sleep_ms(int ms);

  ScriptedServerOptions options_;
  CertKey cert_;
  std::vector<Step> steps_;
  std::unique_ptr<PortLock> port_lock_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<Conn> conn_;
  std::string last_error_;  // of the server thread
  std::atomic<int> conn_fd_{-1};  // for unblocking from the destructor
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool held_ = false;
  bool released_ = false;
  size_t steps_done_ = 0;
  std::string received_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> line_times_;  // one per line of lines_
  std::vector<std::string> messages_;
  std::vector<std::string> failures_;
  std::vector<std::string> transcript_;
  std::thread thread_;
};

}  // namespace ormel::test
