// Logins per ten minutes, as a provider counts them: the real sync loop against a local Dovecot
// whose inbox holds 300 messages, some of them damaged (a maildir file shorter than its name
// says, which makes Dovecot end the session when it is fetched), or behind a line that cuts
// a share of the FETCH answers (the fault IMAP proxy). As the user meets it: the page's
// refresh at the start, beside the loop's first round, and "Visa äldre mejl" at one and at
// two minutes. The program's clock runs as the real one but skips the loop's waits between
// rounds, so ten minutes of the program pass in seconds; every login falls at the program
// time it was made (the logins are read from Dovecot's log).
//
// Run as root in the test environment:
//   bash scripts/in-test-env build/bench/login_bench [case [minutes]]...
// Cases: damaged30, damaged100 (damaged messages among 300), flaky10 (10 % of the FETCH
// answers cut off, no damaged message). Without arguments: each case for 10 minutes, and
// damaged100 for 40. Each case runs in a child process of its own.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "core/clock.h"
#include "state/app_state.h"
#include "store/queries.h"
#include "support/dovecot.h"
#include "support/fault_imap_proxy.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "sync/chunked_fetch.h"
#include "sync/older_mail.h"
#include "sync/sync_loop.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;
const std::string ACCOUNT = "alice@example.test";
constexpr size_t MESSAGES = 300;

// The real clock, but a sleep passes at once and moves the program's time on instead; no
// sleep skips past the user's next step (`hold_at`, program seconds) before the user took it.
class SkippingClock final : public Clock {
 public:
  int64_t now() const override {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start_)
                          .count();
    return START + (real + skipped_.load()) / 1000;
  }
  void sleep_ms(int64_t ms) override {
    if (ms <= 0) return;
    while (elapsed() + ms / 1000 >= hold_at.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    skipped_ += ms;
  }
  // Seconds of the program since the start.
  int64_t elapsed() const { return now() - START; }

  std::atomic<int64_t> hold_at{INT64_MAX};

 private:
  static constexpr int64_t START = 1'800'000'000;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> skipped_{0};
};

// Makes every `step`-th seeded message unreadable to Dovecot, from the newest down.
std::vector<uint32_t> damage_every(test::Dovecot& dovecot, size_t count) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dovecot.maildir("alice", "INBOX") / "cur"))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<uint32_t> damaged;
  if (count == 0) return damaged;
  const size_t step = files.size() / count;
  static const std::regex size_in_name(",S=([0-9]+)");
  for (size_t i = 0; i < count; ++i) {
    const uint32_t uid = static_cast<uint32_t>(files.size() - i * step);
    const fs::path file = files.at(uid - 1);
    const std::string name = file.filename().string();
    std::smatch m;
    if (!std::regex_search(name, m, size_in_name)) continue;
    fs::rename(file, file.parent_path() / (m.prefix().str() + ",S=" +
                                           std::to_string(std::stoul(m[1].str()) + 500) +
                                           m.suffix().str()));
    damaged.push_back(uid);
  }
  return damaged;
}

size_t logins_in(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("Login: user=<alice>"); at != std::string::npos;
       at = log.find("Login: user=<alice>", at + 1))
    ++n;
  return n;
}

struct Sample {
  int64_t at;     // program seconds
  size_t logins;  // so far
  size_t listed;  // messages the inbox list shows
  size_t noted;
};

int run_case(const std::string& name, int minutes) {
  size_t damaged_count = 0;
  double cut_chance = 0;
  if (name == "damaged30") damaged_count = 30;
  else if (name == "damaged100") damaged_count = 100;
  else if (name == "flaky10") cut_chance = 0.10;
  else {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }

  test::Dovecot dovecot;
  dovecot.seed_maildir("alice", "INBOX", MESSAGES);
  const std::vector<uint32_t> damaged = damage_every(dovecot, damaged_count);
  dovecot.start();
  test::TrustTestCa trust;
  test::BlockSigpipe no_sigpipe;
  std::unique_ptr<test::FaultImapProxy> line;
  uint16_t port = test::Dovecot::kImapsPort;
  if (cut_chance > 0) {
    line = std::make_unique<test::FaultImapProxy>();
    line->set_fetch_cuts(cut_chance, 57);
    port = line->port();
  }

  test::AppStateFixture f;
  auto clock = std::make_shared<SkippingClock>();
  f.state->clock = clock;
  f.add_account(test::imap_account(ACCOUNT, "localhost", port, "alice"), "alicepw");
  f.state->active = {ACCOUNT, "inbox"};
  std::shared_ptr<AppState> state = f.state;

  std::mutex samples_mutex;
  std::vector<Sample> samples;
  auto sample = [&] {
    Sample s{clock->elapsed(), logins_in(dovecot.log()), 0, 0};
    {
      std::lock_guard lock(state->db_mutex);
      if (auto rows = query_message_list(state->db, ACCOUNT, "inbox")) s.listed = rows->size();
    }
    s.noted = messages_left_out(*state, ACCOUNT, "inbox").size();
    std::lock_guard lock(samples_mutex);
    samples.push_back(s);
  };

  const auto started = std::chrono::steady_clock::now();
  clock->hold_at = 60;
  std::thread loop([state] { run_sync_loop(state); });
  // The user: the page's refresh at the start, "Visa äldre mejl" at one and two minutes (the
  // program's time goes on by the real clock alone while each of them is under way).
  std::thread user([&] {
    (void)refresh(*state, ACCOUNT, "inbox");
    for (int64_t at : {60, 120}) {
      while (clock->elapsed() < at) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)load_more(*state, ACCOUNT, "inbox");
      clock->hold_at = at == 60 ? 120 : INT64_MAX;
    }
  });
  while (clock->elapsed() < minutes * 60) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  state->quitting = true;
  user.join();
  loop.join();
  sample();
  const double real = bench::seconds_since(started);

  const size_t readable = MESSAGES - damaged.size();
  std::printf("%s: %zu damaged among %zu%s; %d program minutes in %.0f s\n", name.c_str(),
              damaged.size(), MESSAGES,
              cut_chance > 0 ? ", 10 % of FETCH answers cut off" : "", minutes, real);
  if (line) std::printf("  connections cut by the line: %d\n", line->cuts());
  // Logins within each whole ten minutes, and the most within any ten minutes.
  auto logins_at = [&](int64_t t) {
    size_t n = 0;
    for (const Sample& s : samples)
      if (s.at <= t) n = s.logins;
    return n;
  };
  size_t most = 0;
  for (const Sample& s : samples) most = std::max(most, s.logins - logins_at(s.at - 600));
  for (int64_t from = 0; from < minutes * 60; from += 600)
    std::printf("  minutes %3lld-%3lld: %4zu logins\n", static_cast<long long>(from / 60),
                static_cast<long long>(from / 60 + 10), logins_at(from + 599) - logins_at(from - 1));
  std::printf("  most in any ten minutes: %zu; in all: %zu\n", most, samples.back().logins);
  for (int64_t at : {30, 60, 120, 180, 300, 600, 1200, 1800, 2400}) {
    if (at > minutes * 60) break;
    const Sample* last = nullptr;
    for (const Sample& s : samples)
      if (s.at <= at) last = &s;
    if (!last) continue;
    std::printf("  at %2lld:%02lld  listed %3zu of %zu readable, %3zu noted, %4zu logins\n",
                static_cast<long long>(at / 60), static_cast<long long>(at % 60), last->listed,
                readable, last->noted, last->logins);
  }
  std::printf("  at the end: listed %zu of %zu readable, %zu noted\n", samples.back().listed,
              readable, samples.back().noted);
  return 0;
}

}  // namespace
}  // namespace ormel

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, int>> cases;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    int minutes = 10;
    if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
      minutes = std::atoi(argv[++i]);
    cases.emplace_back(name, minutes);
  }
  if (cases.empty()) cases = {{"damaged30", 10}, {"damaged100", 40}, {"flaky10", 10}};
  int rc = 0;
  for (const auto& [name, minutes] : cases) {
    rc |= ormel::bench::in_child(name, [&, name = name, minutes = minutes] {
      return ormel::run_case(name, minutes);
    });
  }
  return rc;
}
