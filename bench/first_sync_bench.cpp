// The first sync as a user meets it: the real back end (the headless harness process, with its
// sync thread and the Secret Service) against a local Dovecot whose inbox holds 200 and
// 10,000 messages, straight and through a relay that delays each direction by 12.5 ms (a
// 25 ms round trip).
//
//   cold  process start (empty data folder, the account and its password known) until
//         list_messages shows the newest 200 rows of the inbox; also until the first round
//         (bodies, special folders) is done;
//   warm  process start on the data folder of an earlier run, nothing changed on the server
//         and every body of the window stored, until the first round is done;
//   bare  a bare protocol client in its own process that stores nothing: connect, TLS,
//         LOGIN, SELECT, one FETCH of the newest 200 headers, each command waiting for its
//         answer.
//
// Round trips are counted per phase from Dovecot's rawlog (a client turn: commands that
// follow server output), the TCP connect and TLS handshake from the relay. "Round done" is
// the last data on the wire before a second of silence, so the local work after the last
// answer of a round is not in it.
//
//   bash scripts/in-test-env build/bench/first_sync_bench [runs] [sizes...]
//
// ORMEL_BENCH_OTHER_HARNESS=PATH measures another build of the harness (say, the one before a
// change) in turn with this one, run by run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_file.h"
#include "core/account.h"
#include "delay_relay.h"
#include "imap/imap_client.h"
#include "measure.h"
#include "sample_mail.h"
#include "net/tls_stream.h"
#include "support/dovecot.h"
#include "support/harness_client.h"
#include "support/process.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/test_message.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::DelayRelay;

const std::string ACCOUNT = "alice@example.test";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// --- round trips from Dovecot's rawlog

// Dovecot's rawlog starts after the login, so the TCP connect, the TLS handshake and LOGIN
// are one phase, counted at the relay.
enum Phase { CONNECT_TLS, LOGIN, DISCOVERY, SELECT, FLAGS, HEADERS, BODIES, OTHER, PHASES };
const char* const PHASE_NAMES[PHASES] = {"tcp+tls+login", "capability", "folders", "select",
                                         "flags",         "headers",    "bodies",  "other"};

struct RoundTrips {
  int per_phase[PHASES] = {};
  int total() const {
    int n = 0;
    for (int v : per_phase) n += v;
    return n;
  }
  std::string text() const {
    std::string out;
    for (int p = 0; p < PHASES; ++p) {
      if (!per_phase[p]) continue;
      out += std::string(out.empty() ? "" : " ") + PHASE_NAMES[p] + " " + std::to_string(per_phase[p]);
    }
    return out + "  = " + std::to_string(total());
  }
};

struct WireLine {
  double at = 0;  // seconds since 1970, as the server stamped it
  bool from_client = false;
  std::string text;  // without the tag for client lines
};

Phase phase_of(const std::string& command) {
  auto starts = [&](const char* w) { return command.rfind(w, 0) == 0; };
  if (starts("LOGIN") || starts("CAPABILITY") || starts("STARTTLS") || starts("AUTHENTICATE"))
    return LOGIN;
  if (starts("LIST") || starts("CREATE") || starts("SUBSCRIBE") || starts("LSUB")) return DISCOVERY;
  if (starts("SELECT") || starts("EXAMINE") || starts("STATUS")) return SELECT;
  if (command.find("BODY.PEEK[HEADER]") != std::string::npos) return HEADERS;
  if (command.find("BODY.PEEK[]") != std::string::npos) return BODIES;
  if (starts("FETCH")) return FLAGS;
  return OTHER;
}

// One session's lines (both directions), in the order the server saw them.
std::vector<std::vector<WireLine>> read_rawlog(const fs::path& dir) {
  std::map<std::string, std::vector<WireLine>> sessions;
  if (!fs::exists(dir)) return {};
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string ext = e.path().extension();
    if (ext != ".in" && ext != ".out") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string line;
    auto& lines = sessions[e.path().stem()];
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t space = line.find(' ');
      if (space == std::string::npos || line.find_first_not_of("0123456789.") != space) continue;
      WireLine w;
      w.at = std::strtod(line.substr(0, space).c_str(), nullptr);
      w.from_client = ext == ".in";
      w.text = line.substr(space + 1);
      if (w.from_client) {
        size_t tag_end = w.text.find(' ');
        w.text = tag_end == std::string::npos ? "" : w.text.substr(tag_end + 1);
      }
      lines.push_back(std::move(w));
    }
  }
  std::vector<std::vector<WireLine>> out;
  for (auto& [name, lines] : sessions) {
    // The server reads a command before it answers: at equal stamps the command comes first.
    std::stable_sort(lines.begin(), lines.end(), [](const WireLine& a, const WireLine& b) {
      if (a.at != b.at) return a.at < b.at;
      return a.from_client && !b.from_client;
    });
    out.push_back(std::move(lines));
  }
  return out;
}

// Client turns per phase, counting only turns that began before `until` (seconds since 1970).
RoundTrips imap_round_trips(const std::vector<std::vector<WireLine>>& sessions, double until) {
  RoundTrips rt;
  for (const auto& lines : sessions) {
    bool server_spoke = true;  // the greeting
    for (const WireLine& w : lines) {
      if (!w.from_client) {
        server_spoke = true;
        continue;
      }
      if (server_spoke && w.at <= until && !w.text.empty()) ++rt.per_phase[phase_of(w.text)];
      server_spoke = false;
    }
  }
  return rt;
}

// Everything before the first command in the rawlog: the TCP connect, the client's TLS turns
// and LOGIN.
int connect_round_trips(const DelayRelay& relay, const RoundTrips& imap_all) {
  int turns = 0, connections = 0;
  for (const auto& log : relay.connections()) {
    if (log.empty()) continue;
    ++connections;
    turns += static_cast<int>(DelayRelay::turns(log));
  }
  return connections + std::max(0, turns - imap_all.total());
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- one configuration: a size and a delay

struct Sample {
  double ms = 0;
  RoundTrips rt;
};

struct Series {
  std::vector<Sample> samples;
  void add(Sample s) { samples.push_back(std::move(s)); }
  Sample median() const {
    std::vector<Sample> v = samples;
    std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    return v.empty() ? Sample{} : v[v.size() / 2];
  }
};

class Bench {
 public:
  Bench(test::Dovecot& dovecot, size_t size) : dovecot_(dovecot), size_(size) {}

  // With `other` (another build's harness), each run measures it and this build in turn, so
  // both meet the same load of the machine; their lines are marked "other" and "this".
  void run(int runs, std::chrono::microseconds one_way, const std::string& other) {
    DelayRelay relay(test::Dovecot::kImapsPort, one_way);
    const std::vector<std::string> builds =
        other.empty() ? std::vector<std::string>{""} : std::vector<std::string>{other, ""};
    struct Figures {
      Series cold_list, cold_round, warm, bare;
      std::unique_ptr<test::TempDir> kept = std::make_unique<test::TempDir>();
    };
    std::vector<Figures> figures(builds.size());
    auto use = [&](size_t b) {
      if (other.empty()) return;  // whatever ORMEL_HARNESS says
      if (builds[b].empty()) {
        ::unsetenv("ORMEL_HARNESS");
      } else {
        ::setenv("ORMEL_HARNESS", builds[b].c_str(), 1);
      }
    };
    for (int i = 0; i < runs; ++i) {
      for (size_t b = 0; b < builds.size(); ++b) {
        use(b);
        test::TempDir fresh;
        auto [list, round] = cold(relay, fresh.path());
        figures[b].cold_list.add(list);
        figures[b].cold_round.add(round);
        if (i == 0) {
          (void)cold(relay, figures[b].kept->path());
          clear_wire(relay);
          settle(relay, figures[b].kept->path());
        }
      }
    }
    for (int i = 0; i < runs; ++i) {
      for (size_t b = 0; b < builds.size(); ++b) {
        use(b);
        figures[b].warm.add(warm_start(relay, figures[b].kept->path()));
      }
    }
    Series bare;
    for (int i = 0; i < runs; ++i) bare.add(bare_client(relay));

    const int rtt = static_cast<int>(one_way.count() * 2 / 1000);
    for (size_t b = 0; b < builds.size(); ++b) {
      std::string mark = other.empty() ? "" : builds[b].empty() ? "this  " : "other ";
      show(rtt, (mark + "cold: start -> 200 rows listed").c_str(), figures[b].cold_list);
      show(rtt, (mark + "cold: start -> first round done").c_str(), figures[b].cold_round);
      show(rtt, (mark + "warm: start -> first round done").c_str(), figures[b].warm);
    }
    show(rtt, "bare client: connect..FETCH 200 hdrs", bare);
  }

 private:
  void show(int rtt, const char* what, const Series& s) {
    std::vector<double> v;
    for (const Sample& x : s.samples) v.push_back(x.ms);
    std::sort(v.begin(), v.end());
    Sample m = s.median();
    std::printf("%6zu %4d ms  %-44s %7.1f ms (min %6.1f, max %6.1f)  rt: %s\n", size_, rtt, what,
                m.ms, v.front(), v.back(), m.rt.text().c_str());
    std::fflush(stdout);
  }

  fs::path rawlog() { return dovecot_.home("alice") / "rawlog"; }

  void clear_wire(DelayRelay& relay) {
    relay.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(rawlog(), ec)) fs::remove(e.path(), ec);
  }

  test::HarnessOptions harness(const fs::path& data_dir, uint16_t port) {
    // The account goes straight into the accounts file; the password is in the Secret Service.
    Account a = test::imap_account(ACCOUNT, "127.0.0.1", port, "alice");
    if (!fs::exists(data_dir / "konton.json")) (void)save_accounts(data_dir, {a});
    test::HarnessOptions o;
    o.data_dir = data_dir;
    o.workers = true;
    o.memory_credentials = false;
    return o;
  }

  // Waits for the relay to carry something after `since`, then for a second of silence.
  static Clock::time_point round_done(DelayRelay& relay, Clock::time_point since) {
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (relay.last_activity() <= since && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return relay.wait_quiet(std::chrono::milliseconds(1000));
  }

  Sample measured_round(DelayRelay& relay, Clock::time_point start, double until_wall) {
    auto sessions = read_rawlog(rawlog());
    Sample s;
    RoundTrips all = imap_round_trips(sessions, 1e18);
    s.rt = imap_round_trips(sessions, until_wall);
    s.rt.per_phase[CONNECT_TLS] = connect_round_trips(relay, all);
    (void)start;
    return s;
  }

  std::pair<Sample, Sample> cold(DelayRelay& relay, const fs::path& dir) {
    clear_wire(relay);
    auto options = harness(dir, relay.port());
    auto start = Clock::now();
    test::HarnessClient h(options);
    Sample list;
    for (;;) {
      (void)h.wait_event("mail-changed", std::chrono::seconds(30));
      auto answer = h.call("list_messages", {{"account", ACCOUNT}, {"folder", "inbox"}});
      if (answer.ok && answer.ok->size() >= 200) break;
      if (ms_between(start, Clock::now()) > 30000) {
        std::fprintf(stderr, "the list never showed 200 rows\n");
        break;
      }
      h.clear_events();
    }
    list.ms = ms_between(start, Clock::now());
    const double list_wall = wall_now();
    auto done = round_done(relay, start);
    Sample round;
    round.ms = ms_between(start, done);
    h.finish();
    Sample l = measured_round(relay, start, list_wall);
    l.ms = list.ms;
    Sample r = measured_round(relay, start, 1e18);
    r.ms = round.ms;
    return {l, r};
  }

  // Rounds until one fetches no body: the store then holds what a warm start expects. (The
  // rawlog of the live session stays; its body fetches are counted as they grow.)
  void settle(DelayRelay& relay, const fs::path& dir) {
    test::HarnessClient h(harness(dir, relay.port()));
    round_done(relay, Clock::now() - std::chrono::hours(1));
    int bodies = imap_round_trips(read_rawlog(rawlog()), 1e18).per_phase[BODIES];
    for (int round = 0; round < 20; ++round) {
      auto since = Clock::now();
      h.call("wake_sync");
      round_done(relay, since);
      int now = imap_round_trips(read_rawlog(rawlog()), 1e18).per_phase[BODIES];
      if (now == bodies) break;
      bodies = now;
    }
    h.finish();
  }

  Sample warm_start(DelayRelay& relay, const fs::path& dir) {
    clear_wire(relay);
    auto options = harness(dir, relay.port());
    auto start = Clock::now();
    test::HarnessClient h(options);
    auto done = round_done(relay, start);
    h.finish();
    Sample s = measured_round(relay, start, 1e18);
    s.ms = ms_between(start, done);
    return s;
  }

  Sample bare_client(DelayRelay& relay) {
    clear_wire(relay);
    auto start = Clock::now();
    auto r = test::run_process({fs::read_symlink("/proc/self/exe").string(), "--bare",
                                std::to_string(relay.port())});
    Sample s;
    s.ms = ms_between(start, Clock::now());
    if (!r.ok()) std::fprintf(stderr, "bare client failed: %s\n", r.errors.c_str());
    relay.wait_quiet(std::chrono::milliseconds(200));
    s = Sample{s.ms, measured_round(relay, start, 1e18).rt};
    return s;
  }

  test::Dovecot& dovecot_;
  size_t size_;
};

int run_size(size_t size, int runs) {
  test::DovecotOptions options;
  options.extra_config = "rawlog_dir = %h/rawlog\n";
  test::Dovecot dovecot(options);
  dovecot.seed_maildir("alice", "INBOX", size, bench::sample_message, "S");
  fs::create_directories(dovecot.home("alice") / "rawlog");
  if (::chown((dovecot.home("alice") / "rawlog").c_str(), 65534, 65534) != 0) return 1;
  dovecot.start();
  test::TrustTestCa trust;
  dovecot.doveadm_ok({"mailbox", "status", "-u", "alice", "messages", "INBOX"});
  auto stored = test::run_process(
      {"secret-tool", "store", "--label=ormel bench", "service", "se.ormel.mail", "user", ACCOUNT},
      "alicepw");
  if (!stored.ok()) {
    std::fprintf(stderr, "secret-tool store failed: %s\n", stored.errors.c_str());
    return 1;
  }
  Bench bench(dovecot, size);
  const char* other = std::getenv("ORMEL_BENCH_OTHER_HARNESS");
  bench.run(runs, std::chrono::microseconds(0), other ? other : "");
  bench.run(runs, std::chrono::microseconds(12500), other ? other : "");
  return 0;
}

// The bare client: one command at a time, nothing stored.
int bare(uint16_t port) {
  auto stream = TlsStream::connect("127.0.0.1", port);
  if (!stream.ok()) return 3;
  if (!stream->start_tls("127.0.0.1").ok()) return 4;
  ImapClient c(std::move(*stream));
  if (!c.read_greeting().ok() || !c.login("alice", "alicepw").ok()) return 5;
  auto status = c.select("INBOX");
  if (!status.ok() || status->exists == 0) return 6;
  uint32_t n = status->exists;
  auto items = c.fetch(SequenceSet::range(n > 199 ? n - 199 : 1, n),
                       "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
  if (!items.ok() || items->size() != std::min<uint32_t>(n, 200)) return 7;
  return 0;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace
}  // namespace ormel

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") {
    return ormel::bare(static_cast<uint16_t>(std::atoi(argv[2])));
  }
  if (!ormel::test::in_test_netns()) {
    std::fprintf(stderr, "run it as root inside the test environment:\n"
                         "  bash scripts/in-test-env build/bench/first_sync_bench [runs] [sizes...]\n");
    return 2;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<size_t> sizes = {200, 10000};
  if (argc > 2) {
    sizes.clear();
    for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  std::printf("load average before: %s\n", ormel::load().c_str());
  std::printf("  size  rtt    measure (median of %d)                  time                          round trips\n",
              runs);
  std::fflush(stdout);
  int status_all = 0;
  for (size_t size : sizes) {
    if (ormel::bench::in_child("size " + std::to_string(size), [&] { return ormel::run_size(size, runs); }) != 0) status_all = 1;
  }
  std::printf("load average after: %s\n", ormel::load().c_str());
  return status_all;
}
