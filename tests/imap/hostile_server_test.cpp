// The IMAP client against hostile servers: floods, endless lines, absurd literal announcements,
// endless untagged chatter, a server leaving mid-answer, names with "]", a temporary refusal
// of LOGIN. Every case must end within its deadline, the way the rest of the program expects
// ("offline" is retried later, "busy" is a wait the server asked for, "other" is a server
// fault), with the client's peak memory under 64 MB. Each case runs the client in a child
// process so its peak can be measured.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sync/session.h"
#include "imap/imap_client.h"
#include "net/tls_stream.h"
#include "support/scripted_server.h"
#include "support/test_env.h"

namespace ormel {
namespace {

// Enough unsolicited FETCH responses that keeping them would pass the memory bound; fewer
// under ASan, which is slow at them and measures no peak.
#ifdef ORMEL_ASAN
constexpr int UNSOLICITED_FLOOD = 40000;
#else
constexpr int UNSOLICITED_FLOOD = 400000;
#endif

// Production limits; the deadlines are the case's own: short where the case is about them,
// ample elsewhere (a sanitizer build on a busy machine is slow), so the byte limits decide.
ImapLimits test_limits(std::chrono::milliseconds deadline) {
  ImapLimits l;
  l.short_deadline = deadline;
  l.long_deadline = deadline;
  return l;
}

std::string kind_of(const ImapError& e) { return error_kind_text(map_imap_error(e).kind); }

struct Outcome {
  std::string result;  // what the client call ended with
  double seconds = 0;
  long peak_kb = 0;
};

std::string connect_and_call(const test::ScriptedServer& server, std::chrono::milliseconds deadline,
                             const std::function<std::string(ImapClient&)>& call) {
  auto stream = TlsStream::connect("127.0.0.1", server.port());
  if (!stream.ok()) return "cannot connect";
  ImapClient client(std::move(stream).value(), test_limits(deadline));
  return call(client);
}

// Runs `call` on a client connected to `server`, in a child process. Under ASan in this
// process instead: its allocator may be held by the server's thread at the fork, and its
// peak says nothing about the client anyway.
Outcome run_in_child(const test::ScriptedServer& server, std::chrono::milliseconds deadline,
                     const std::function<std::string(ImapClient&)>& call) {
#ifdef ORMEL_ASAN
  auto begun = std::chrono::steady_clock::now();
  Outcome in_process;
  in_process.result = connect_and_call(server, deadline, call);
  in_process.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  return in_process;
#endif
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    std::string result = connect_and_call(server, deadline, call);
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome out;
  char buf[512];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) {
      ::kill(pid, SIGKILL);
      out.result = "hung";
      break;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.result.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out.peak_kb = usage.ru_maxrss;
  return out;
}

std::string noop(ImapClient& c) {
  auto r = c.noop();
  return r.ok() ? "ok" : kind_of(r.error());
}

std::string fetch_uid_5(ImapClient& c) {
  auto r = c.uid_fetch(SequenceSet::of({5}), "(UID FLAGS)");
  if (!r.ok()) return kind_of(r.error());
  return "ok:" + std::to_string(r->size());
}

std::string list_names(ImapClient& c) {
  auto r = c.list("", "*");
  if (!r.ok()) return kind_of(r.error());
  std::string names = "ok:";
  for (const auto& e : *r) names += e.name + ";";
  return names;
}

std::string login(ImapClient& c) {
  auto r = c.login("alice", "pw");
  return r.ok() ? "ok" : error_kind_text(map_login_error(r.error()).kind);
}

TEST(HostileServer, EveryCaseEndsInTimeWithBoundedMemory) {
  const std::string megabyte(1 << 20, 'a');
  struct Case {
    const char* what;
    std::string script;
    std::function<std::string(ImapClient&)> call;
    std::string expected;
    double max_seconds;
    std::chrono::milliseconds deadline{std::chrono::seconds(50)};
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"a line without end", "C~ A1 NOOP\nSEND_RAW * OK \nREPEAT 200000 " + std::string(1024, 'x'),
       noop, "other", 60},
      {"{0} at the end of endless 1 MB lines",
       "C~ A1 NOOP\nREPEAT 3000 * OK " + megabyte + " {0}\\r\\n", noop, "other", 60},
      {"a 4 GB literal announced", "C~ A1 UID FETCH .*\nS: * 1 FETCH (UID 5 BODY[] {4294967296}\nWAIT 5000",
       fetch_uid_5, "other", 4},
      {"untagged lines without end", "C~ A1 NOOP\nREPEAT 1000000000 * OK still working\\r\\n",
       noop, "offline", 10, milliseconds(1500)},
      {"a silent server", "C~ A1 NOOP\nWAIT 20000", noop, "offline", 10, milliseconds(1500)},
      {"BYE in the middle of a FETCH",
       "C~ A1 UID FETCH .*\nS: * 1 FETCH (UID 5 FLAGS ())\nSEND_RAW * 2 FETCH (UID 6 BODY[] {500}\\r\\npart\n"
       "S: * BYE going down\nDROP",
       fetch_uid_5, "offline", 4},
      {"unsolicited FETCH responses",
       "C~ A1 UID FETCH .*\nREPEAT " + std::to_string(UNSOLICITED_FLOOD) + " * %N FETCH (UID 9%N FLAGS (\\\\Seen))\\r\\n\nS: A1 OK done",
       fetch_uid_5, "ok:0", 60},
      {"] in a mailbox name",
       "C~ A1 LIST .*\nS: * LIST (\\HasNoChildren) \".\" Foo]Bar\nS: * LIST () \".\" [Gmail]/Sent\n"
       "S: A1 OK done",
       list_names, "ok:Foo]Bar;[Gmail]/Sent;", 4},
      {"NO [UNAVAILABLE] to LOGIN",
       "C~ A1 LOGIN .*\nS: A1 NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded",
       login, "busy", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedServer server(c.script);
    Outcome out = run_in_child(server, c.deadline, c.call);
    EXPECT_EQ(out.result, c.expected) << out.seconds << " s, peak " << out.peak_kb << " kB";
    EXPECT_LT(out.seconds, c.max_seconds);
#ifndef ORMEL_ASAN  // its shadow memory and quarantine are no measure of the client's needs
    EXPECT_LT(out.peak_kb, 64 * 1024);
#endif
  }
}

}  // namespace
}  // namespace ormel
