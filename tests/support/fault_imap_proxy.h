#pragma once
// A TLS-terminating IMAP proxy on 127.0.0.1 in front of a real server (Dovecot's implicit TLS
// port), which fails the client's APPENDs on the test's word. Towards the client it is an
// implicit-TLS server with the test CA's certificate; towards the server a TLS client that
// verifies nothing. It reads both directions line by line with their literals ({n} and {n+}
// from the client, {n} from the server), so it knows each command and each tagged reply.
// Each APPEND command takes the next fault of a queue (none left: no fault).
//
//   ORMEL_REQUIRE_TEST_NETNS();
//   test::Dovecot dovecot;
//   dovecot.start();
//   test::FaultImapProxy imap;           // in front of 127.0.0.1:993
//   imap.add_faults({test::AppendFault::DropAfterStored});
//   ... the program logs in at 127.0.0.1:imap.port() (implicit TLS) and files a copy ...
//   EXPECT_EQ(imap.appends_stored(), 1);
//   EXPECT_EQ(dovecot.uids("alice", "Sent").size(), 1u);
//
// Counters and the hook's points are passed before the client can see their effect (before
// the reply is written or the connection closed), so a test needs no wait after the client's
// call has returned.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "support/fault_queue.h"
#include "support/test_ca.h"
#include "support/tls_peer.h"

namespace ormel::test {

enum class AppendFault {
  None,             // forwarded
  // Answered by the proxy, never forwarded: "tag NO [LIMIT] Too many appends, try later",
  // "tag NO [OVERQUOTA] Quota exceeded", "tag NO [SERVERBUG] Internal error", "tag NO Mailbox
  // is full", "tag NO [NOPERM] Permission denied", "tag NO [TRYCREATE] Mailbox does not
  // exist". A synchronising literal is refused instead of its "+" (the client never sends
  // it); a LITERAL+ one is read and dropped, with the rest of the command, before the answer.
  RefuseLimit,
  RefuseOverQuota,
  RefuseServerBug,
  RefuseNoCode,
  RefuseForGood,
  TryCreate,
  DropAtAppend,     // the client's connection closed when the APPEND line arrives
  DropAfterStored,  // forwarded; the server's tagged OK withheld, the client's connection closed
  // Forwarded; the server's tagged OK passed on as "tag NO [SERVERBUG] Internal error": a
  // server that failed after the copy was stored.
  NoAfterStored,
};

// What a SEARCH (UID SEARCH too) meets; each takes the next of a queue of its own.
enum class SearchFault {
  None,          // forwarded
  DropAtSearch,  // the client's connection closed when the SEARCH line arrives
};

// How a provider's front refuses a login past its rate; the proxy answers it itself and never
// forwards the LOGIN.
enum class LoginRefusal {
  None,            // forwarded
  ByeUnavailable,  // "* BYE [UNAVAILABLE] Too many logins. Try again later." and the
                   // connection closed (the tagged answer never comes)
  AlertTooMany,    // "tag NO [ALERT] Too many simultaneous connections. (Failure)"
  NoCodeTooMany,   // "tag NO Too many login attempts, try again later"
  Limit,           // "tag NO [LIMIT] Too many logins, try again later"
};

const char* login_refusal_name(LoginRefusal way);

// One APPEND as the proxy passed it.
struct AppendRecord {
  std::string user;  // LOGIN's name on its connection
  AppendFault fault = AppendFault::None;
  bool stored = false;  // the server's tagged OK came
};

const char* append_fault_name(AppendFault fault);

enum class ImapPoint {
  AppendSeen,    // an APPEND command line arrived; not forwarded or refused yet
  AppendStored,  // the server's tagged OK to an APPEND arrived; not passed on or dropped yet
  AppendHeld,    // an APPEND held in transit (hold_next_append) arrived whole, literal and all
};

struct FaultImapProxyOptions {
  uint16_t upstream_port = 993;  // on 127.0.0.1, implicit TLS
  CertKey cert;                  // towards the client; empty: test_ca().server
  int handshake_timeout_ms = 30000;  // each side's TLS handshake
};

class FaultImapProxy : public FaultQueue<AppendFault, ImapPoint> {
 public:
  // Throws std::runtime_error when it cannot listen or load the certificate.
  explicit FaultImapProxy(FaultImapProxyOptions options = {});
  ~FaultImapProxy();  // stop()

  uint16_t port() const { return listener_->port(); }

  // The queue (add_faults, clear_faults, faults_left), the hook (set_hook) and wait_for
  // come from FaultQueue: each APPEND command (over all connections) takes a fault when its
  // line arrives; the hook's user is the LOGIN name of that connection (empty before LOGIN).

  // While on, every new connection is reset at once after accept (before TLS); open ones
  // stay (drop_all() ends them).
  void set_unreachable(bool unreachable) { unreachable_ = unreachable; }
  // Closes every open connection to the client (FIN, no TLS close_notify) and its upstream,
  // each within 50 ms on its own thread; the thread ends once the client closed its side too
  // (at most 2 s later), which wait_for(open_connections() == 0) can wait for.
  void drop_all() { ++drop_generation_; }

  // A line that cannot carry large downloads: from now on, each new connection is cut off once
  // `bytes` of the server's bytes have been passed to the client (what comes after them is
  // never passed; the client's connection is closed without TLS close_notify, as a link that
  // breaks leaves it, and so is the server's). 0: never.
  void set_cut_after_bytes(uint64_t bytes) { cut_after_bytes_ = bytes; }
  // A flaky line: from now on, each FETCH or UID FETCH command's answer is cut off so with
  // this chance (0..1), after a random number (below 4096) of the bytes the server sends once
  // the command has arrived, and at the latest before its tagged completion. Seeded: the same
  // commands in the same order meet the same cuts. 0: never.
  void set_fetch_cuts(double chance, uint64_t seed);
  // A provider's front: from now on, a LOGIN (any user's) is passed to the server only while
  // fewer than `allowed` logins were passed in the last `window_seconds` (0: since this
  // call); any other is refused in `way`. `way` None: every login passes.
  void set_login_front(LoginRefusal way, size_t allowed = 0, int64_t window_seconds = 0);
  // Every LOGIN that came since the start or the last reset_counters(), passed or refused, in
  // seconds of the steady clock since the proxy started.
  std::vector<double> login_times() const;
  // LOGINs the front refused since the start or the last reset_counters().
  int front_refusals() const { return front_refusals_.load(); }

  // Connections cut off by either since the start or the last reset_counters().
  int cuts() const { return cuts_.load(); }

  int connections() const { return connections_.load(); }  // accepted, unreachable ones too
  int appends_forwarded() const { return forwarded_.load(); }
  int appends_refused() const { return refused_.load(); }  // answered NO by the proxy
  int appends_stored() const { return stored_.load(); }    // the server's tagged OK seen
  // Every APPEND since the start or the last reset_counters(), in the order they came.
  std::vector<AppendRecord> append_records() const;
  // The server's NO to a LOGIN of this user, since the start or the last reset_counters().
  int login_refusals(const std::string& user) const;

  // A slow link: the next APPEND that is forwarded is read whole (the proxy gives the go-ahead
  // for its literal) and kept from the server, with whatever its client sends after it, until
  // release_held(). A client that goes away
  // meanwhile does not take it back: once released it still reaches the server, whose answer
  // is read (and recorded) before the connection ends. held() counts the APPENDs held and not
  // yet answered by the server after their release.
  void hold_next_append();
  void release_held();
  int held() const { return held_.load(); }

  // Faults for the next SEARCH commands, in order, after those queued already.
  void add_search_faults(const std::vector<SearchFault>& faults);
  void clear_search_faults();
  size_t search_faults_left() const;
  // Connections whose thread still runs.
  int open_connections() const { return listener_->running(); }
  // Counters and records back to zero, the queue of SEARCH faults emptied.
  void reset_counters();

  // Ends every connection and the listener, and joins their threads.
  void stop();

 private:
  class Link;

  SearchFault next_search_fault();
  // For a FETCH command: after how many of the server's bytes its answer is cut off; none
  // when it is not.
  std::optional<uint64_t> next_fetch_cut();
  // Records an APPEND; a handle for note_stored (its index, tagged with the records' reset).
  size_t add_append_record(const std::string& user, AppendFault fault);
  void note_stored(size_t record);
  void note_login_refusal(const std::string& user);
  // Counts a LOGIN now; how the front answers it (None: forwarded).
  LoginRefusal next_login();

  FaultImapProxyOptions options_;
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  std::atomic<bool> unreachable_{false};
  std::atomic<uint64_t> drop_generation_{0};  // drop_all() ends links begun before it
  std::atomic<int> connections_{0};
  std::atomic<int> forwarded_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> stored_{0};
  std::atomic<bool> hold_next_{false};
  std::atomic<bool> released_{false};
  std::atomic<int> held_{0};
  mutable std::mutex records_mutex_;
  size_t records_generation_ = 0;
  std::vector<AppendRecord> appends_;
  std::map<std::string, int> login_refusals_;
  std::deque<SearchFault> search_faults_;
  LoginRefusal front_way_ = LoginRefusal::None;  // under records_mutex_, with the rest
  size_t front_allowed_ = 0;
  int64_t front_window_ms_ = 0;
  std::vector<int64_t> front_passed_ms_;  // logins passed since set_login_front
  std::vector<double> login_times_;
  std::atomic<int> front_refusals_{0};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<uint64_t> cut_after_bytes_{0};
  std::atomic<int> cuts_{0};
  double fetch_cut_chance_ = 0;  // under records_mutex_, with the generator
  std::mt19937_64 fetch_cut_random_;
  std::unique_ptr<LoopbackListener> listener_;  // last: its threads use the rest
};

}  // namespace ormel::test
