// Logins per minute and per ten minutes, as a provider counts them: the real sync loop against
// a local Dovecot whose inbox holds 300 messages, some of them damaged (a maildir file shorter
// than its name says, which makes Dovecot end the session when it is fetched), or behind a
// line that cuts a share of the FETCH answers (the fault IMAP proxy), or a mailbox of 51
// folders. As the user meets it: the page's refresh at the start, beside the loop's first
// round, and "Visa äldre mejl" at one and at two minutes; and 20 delivered mails whose copies
// in Sent are still to be filed (the outbox's server steps, run as its worker runs them). The
// program's clock runs as the real one but skips the loop's waits between rounds, so ten
// minutes of the program pass in seconds; every login falls at the program time it was made
// (the logins are read from Dovecot's log).
//
// Run as root in the test environment:
//   bash scripts/in-test-env build/bench/login_bench [case [minutes]]...
// Cases: damaged30, damaged100 (damaged messages among 300), folders51 (80 damaged among 700
// in 51 folders: 30 among 200 in the inbox, one among 10 in each of 50 folders of the user's),
// flaky10 (10 % of the FETCH answers cut off, no damaged message). Without arguments: each
// case for 10 minutes, and damaged100 for 40. Each case runs in a child process of its own.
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
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "core/clock.h"
#include "accounts/passwords.h"
#include "outbox/outbox_worker.h"
#include "state/app_state.h"
#include "store/probe/probe.h"
#include "store/queries.h"
#include "support/dovecot.h"
#include "support/fault_imap_proxy.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "sync/chunked_fetch.h"
#include "sync/logins.h"
#include "sync/older_mail.h"
#include "sync/sync_loop.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;
const std::string ACCOUNT = "alice@example.test";
constexpr size_t MESSAGES = 300;
constexpr size_t COPIES = 20;  // delivered mails whose copies are still to be filed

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

// Makes `count` of the mailbox's seeded messages unreadable to Dovecot, evenly spread, from
// the newest down.
std::vector<uint32_t> damage_every(test::Dovecot& dovecot, size_t count,
                                   const std::string& mailbox = "INBOX") {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dovecot.maildir("alice", mailbox) / "cur"))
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
  size_t last_minute;  // logins in the last minute, as the program counts them
  size_t listed;  // messages the lists show (every folder but Sent)
  size_t noted;   // in every folder with a message listed
  size_t copies_left;
};

// Program time as m:ss, or "never".
std::string when(std::optional<int64_t> at) {
  if (!at) return "never";
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(*at / 60),
                static_cast<long long>(*at % 60));
  return text;
}

int run_case(const std::string& name, int minutes) {
  size_t damaged_count = 0;
  double cut_chance = 0;
  size_t user_folders = 0;
  if (name == "damaged30") damaged_count = 30;
  else if (name == "damaged100") damaged_count = 100;
  else if (name == "folders51") damaged_count = 30, user_folders = 50;
  else if (name == "flaky10") cut_chance = 0.10;
  else {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }

  test::Dovecot dovecot;
  const size_t inbox_messages = user_folders ? 200 : MESSAGES;
  dovecot.seed_maildir("alice", "INBOX", inbox_messages);
  std::vector<uint32_t> damaged = damage_every(dovecot, damaged_count);
  size_t messages = inbox_messages;
  for (size_t i = 1; i <= user_folders; ++i) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "Mapp%02zu", i);
    dovecot.seed_maildir("alice", folder, 10);
    auto more = damage_every(dovecot, 1, folder);
    damaged.insert(damaged.end(), more.begin(), more.end());
    messages += 10;
  }
  dovecot.start();
  if (user_folders) {
    for (size_t i = 1; i <= user_folders; ++i) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "Mapp%02zu", i);
      dovecot.doveadm_ok({"mailbox", "subscribe", "-u", "alice", dovecot.folder(folder)});
    }
  }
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
  // Delivered mails whose copies in Sent are still to be filed, as a delivery leaves them.
  for (size_t i = 0; i < COPIES; ++i) {
    const std::string subject = "Skickat " + std::to_string(i);
    const std::string raw = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: " +
                            subject + "\r\nMessage-ID: <" + std::to_string(i) +
                            "-bench@example.test>\r\n\r\nHej!\r\n";
    probe::insert_outbox_row(*state, {.account = ACCOUNT, .raw = raw, .env_from = ACCOUNT,
                                      .env_to = "bob@example.test", .compose_json = "{}",
                                      .subject = subject, .send_after = 0, .status = "sent"});
  }

  std::mutex samples_mutex;
  std::vector<Sample> samples;
  auto sample = [&] {
    Sample s{clock->elapsed(), logins_in(dovecot.log()), logins_this_minute(*state, ACCOUNT), 0, 0,
             0};
    std::set<std::string> folders = {"inbox"};
    for (const auto& m : probe::messages(*state)) {
      if (m.account != ACCOUNT) continue;
      folders.insert(m.folder);
      if (m.folder != "sent") ++s.listed;
    }
    for (const std::string& folder : folders)
      s.noted += messages_left_out(*state, ACCOUNT, folder).size();
    s.copies_left = probe::outbox_rows(*state).size();
    std::lock_guard lock(samples_mutex);
    samples.push_back(s);
  };

  const auto started = std::chrono::steady_clock::now();
  clock->hold_at = 60;
  std::thread loop([state] { run_sync_loop(state); });
  // The outbox worker's server steps, a pass after another (its passes' wait is left out).
  std::thread outbox([state] {
    while (!state->quitting.load()) {
      run_outbox_steps(*state);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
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
  outbox.join();
  sample();
  const double real = bench::seconds_since(started);

  const size_t readable = messages - damaged.size();
  std::printf("%s: %zu damaged among %zu%s%s; %d program minutes in %.0f s\n", name.c_str(),
              damaged.size(), messages, user_folders ? " in 51 folders" : "",
              cut_chance > 0 ? ", 10 % of FETCH answers cut off" : "", minutes, real);
  if (line) std::printf("  connections cut by the line: %d\n", line->cuts());
  // Logins within each whole ten minutes, and the most within any ten minutes and any minute.
  auto logins_at = [&](int64_t t) {
    size_t n = 0;
    for (const Sample& s : samples)
      if (s.at <= t) n = s.logins;
    return n;
  };
  size_t most = 0, most_in_a_minute = 0, most_counted = 0;
  for (const Sample& s : samples) {
    most_counted = std::max(most_counted, s.last_minute);
    most = std::max(most, s.logins - logins_at(s.at - 600));
    most_in_a_minute = std::max(most_in_a_minute, s.logins - logins_at(s.at - 60));
  }
  for (int64_t from = 0; from < minutes * 60; from += 600)
    std::printf("  minutes %3lld-%3lld: %4zu logins\n", static_cast<long long>(from / 60),
                static_cast<long long>(from / 60 + 10), logins_at(from + 599) - logins_at(from - 1));
  std::printf("  most in any minute: %zu (as the program counts them: %zu); in any ten "
              "minutes: %zu; in all: %zu\n",
              most_in_a_minute, most_counted, most, samples.back().logins);
  std::printf("  at the end: online %d, refused %zu, server busy %d, logins in the window %zu\n",
              state->online.load() ? 1 : 0, auth_problem_accounts(*state).size(),
              server_lately_busy(*state, ACCOUNT) ? 1 : 0, recent_logins(*state, ACCOUNT));
  std::optional<int64_t> all_listed, all_filed, all_noted;
  for (const Sample& s : samples) {
    if (!all_listed && s.listed >= readable) all_listed = s.at;
    if (!all_filed && s.copies_left == 0) all_filed = s.at;
    if (!all_noted && s.noted >= damaged.size()) all_noted = s.at;
  }
  std::printf("  every readable message listed: %s; every copy in Sent filed (%zu): %s\n",
              when(all_listed).c_str(), COPIES, when(all_filed).c_str());
  if (!damaged.empty()) std::printf("  every damaged message noted: %s\n", when(all_noted).c_str());
  for (int64_t at : {30, 60, 120, 180, 300, 600, 1200, 1800, 2400}) {
    if (at > minutes * 60) break;
    const Sample* last = nullptr;
    for (const Sample& s : samples)
      if (s.at <= at) last = &s;
    if (!last) continue;
    std::printf("  at %2lld:%02lld  listed %3zu of %zu readable, %3zu noted, %2zu copies left, "
                "%4zu logins\n",
                static_cast<long long>(at / 60), static_cast<long long>(at % 60), last->listed,
                readable, last->noted, last->copies_left, last->logins);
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
  if (cases.empty())
    cases = {{"damaged30", 10}, {"damaged100", 40}, {"folders51", 20}, {"flaky10", 10}};
  int rc = 0;
  for (const auto& [name, minutes] : cases) {
    rc |= ormel::bench::in_child(name, [&, name = name, minutes = minutes] {
      return ormel::run_case(name, minutes);
    });
  }
  return rc;
}
