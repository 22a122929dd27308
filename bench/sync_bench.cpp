// Synchronisation against a local Dovecot whose inbox holds 200, 10,000 or 100,000 messages
// written straight into maildir: the first pass of the inbox, a pass with nothing changed, a
// pass after 10 new messages, 20 flag changes and 5 expunges, a prefetch of 30 bodies, and
// the message list and local search over a store holding the whole folder.
//
// Run as root in the test environment (own network namespace, Dovecot on 143/993):
//   bash scripts/in-test-env build/bench/sync_bench [sizes...]
// Each size runs in a child process of its own, so its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sync/bodies.h"
#include "sync/headers.h"
#include "sync/session_cache.h"
#include "sync/store_commands.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "measure.h"
#include "sample_mail.h"
#include "store/local_search.h"
#include "store/messages.h"
#include "store/probe/probe.h"
#include "store/queries.h"
#include "store/transaction.h"
#include "support/dovecot.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/test_message.h"

namespace ormel {
namespace {

const std::string ACCOUNT = "alice@example.test";

using bench::peak_rss_kib;
using bench::seconds_since;

// Times one step; `headers` is the number of headers it fetched (0: none).
void report(size_t size, const char* what, double secs, uint64_t headers = 0) {
  char rate[32] = "-";
  if (headers > 0 && secs > 0) std::snprintf(rate, sizeof rate, "%.0f", headers / secs);
  std::printf("%8zu  %-42s %10.1f ms %10s hdr/s %8ld KiB\n", size, what, secs * 1000.0, rate,
              peak_rss_kib());
  std::fflush(stdout);
}

template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return seconds_since(start);
}

// Mean of `runs` runs of f.
template <class F>
double mean_of(int runs, F&& f) {
  double total = 0;
  for (int i = 0; i < runs; ++i) total += timed(f);
  return total / runs;
}

// Rows for the older part of the folder, shaped like the header fetch writes them, so the
// list and the search work over a store that holds the whole folder.
void fill_older_rows(AppState& state, uint32_t below) {
  std::lock_guard lock(state.db_mutex);
  auto tx = Transaction::begin(state.db);
  if (!tx) return;
  for (uint32_t uid = 1; uid < below; ++uid) {
    MessageRow row;
    row.account = ACCOUNT;
    row.folder = "inbox";
    row.uid = uid;
    row.from_name = "Bo Ek";
    row.from_addr = "bo@example.test";
    row.to_json = R"([["Alice","alice@example.test"]])";
    row.cc_json = "[]";
    row.subject = "Meddelande " + std::to_string(uid - 1) + " om fakturan";
    row.date = int64_t{1704067200} + int64_t{uid} * 60;
    row.seen = true;
    row.size = 2300;
    row.message_id = "bench-" + std::to_string(uid - 1) + "@example.test";
    if (!upsert_message(state.db, row)) break;
  }
  (void)tx->commit();
}

int run_size(size_t size) {
  test::Dovecot dovecot;
  auto seed_start = std::chrono::steady_clock::now();
  dovecot.seed_maildir("alice", "INBOX", size, bench::sample_message, "S");
  const double seed_secs = seconds_since(seed_start);
  dovecot.start();
  test::TrustTestCa trust;
  // The server indexes the maildir on its first look; that is Dovecot's cost, not ours.
  double index_secs = timed([&] {
    dovecot.doveadm_ok({"mailbox", "status", "-u", "alice", "messages", "INBOX"});
  });
  std::printf("%8zu  (setup: maildir written in %.1f s, indexed by Dovecot in %.1f s)\n", size,
              seed_secs, index_secs);

  test::AppStateFixture f;
  f.add_account(test::imap_account(ACCOUNT, "localhost", test::Dovecot::kImapsPort, "alice"),
                "alicepw");
  AppState& state = f.app();

  double connect = timed([&] {
    auto r = with_session(state, ACCOUNT, LANE_SYNC, [](ImapSession&) -> Status { return {}; });
    if (!r) std::fprintf(stderr, "connect failed: %s\n", r.error().message.c_str());
  });
  report(size, "connect, login, folder discovery", connect);

  auto sync_once = [&](const char* what, uint64_t headers) {
    Result<bool> r = false;
    double secs = timed([&] { r = sync_folder(state, ACCOUNT, "inbox"); });
    if (!r) std::fprintf(stderr, "%s failed: %s\n", what, r.error().message.c_str());
    report(size, what, secs, headers);
  };
  sync_once("first sync_folder (inbox)", std::min<size_t>(size, SYNC_WINDOW));
  sync_once("second sync_folder, nothing changed", 0);
  // What the server alone takes for the SELECT every pass starts with.
  double select = mean_of(5, [&] {
    (void)with_session(state, ACCOUNT, LANE_SYNC,
                       [](ImapSession& s) { return select_folder(s, "INBOX"); });
  });
  report(size, "SELECT alone (mean of 5)", select);

  // 10 new, 20 flag changes and 5 expunges inside the window.
  const std::vector<uint32_t> uids = dovecot.uids("alice", "INBOX");
  for (size_t k = 0; k < 20; ++k)
    dovecot.flags_remove("alice", "INBOX", uids[uids.size() - 1 - k * 2], "\\Seen");
  for (size_t k = 0; k < 5; ++k) dovecot.expunge("alice", "INBOX", uids[uids.size() - 2 - k * 8]);
  for (size_t k = 0; k < 10; ++k) dovecot.save("alice", "INBOX", bench::sample_message(size + k));
  sync_once("sync: 10 new, 20 flags, 5 expunged", 10);

  uint64_t before = static_cast<uint64_t>(probe::count_messages_with_body(state));
  double prefetch = timed([&] { prefetch_bodies(state, ACCOUNT, "inbox"); });
  uint64_t bodies = static_cast<uint64_t>(probe::count_messages_with_body(state)) - before;
  report(size, ("prefetch_bodies (" + std::to_string(bodies) + " bodies)").c_str(), prefetch);

  // The list and the search over a store that holds the whole folder.
  uint32_t lowest = static_cast<uint32_t>(probe::lowest_message_uid(state));
  double fill = timed([&] { fill_older_rows(state, lowest); });
  const int64_t stored = probe::count_messages(state, ACCOUNT, "inbox");
  std::printf("%8zu  (store filled to %lld rows in %.1f s)\n", size, static_cast<long long>(stored),
              fill);
  size_t listed = 0, found = 0, newest = 0;
  std::string text;
  double list = mean_of(5, [&] {
    auto r = list_messages(state, ACCOUNT, "inbox");
    text = r ? std::move(*r) : std::string("[]");
  });
  listed = Json::parse(text).size();
  report(size, ("list_messages (" + std::to_string(listed) + " rows, mean of 5)").c_str(), list);
  double search = mean_of(5, [&] {
    auto r = search_local(state, ACCOUNT, "inbox", "Meddelande 77 om");
    found = r ? r->size() : 0;
  });
  report(size, ("search_local hit (" + std::to_string(found) + " rows, mean of 5)").c_str(), search);
  double search_all = mean_of(5, [&] {
    auto r = search_local(state, ACCOUNT, "inbox", "fakturan");
    newest = r ? r->size() : 0;
  });
  report(size, ("search_local broad (" + std::to_string(newest) + " rows, mean of 5)").c_str(),
         search_all);
  return 0;
}

}  // namespace
}  // namespace ormel

int main(int argc, char** argv) {
  if (!ormel::test::in_test_netns()) {
    std::fprintf(stderr, "run it as root inside the test environment:\n"
                         "  bash scripts/in-test-env build/bench/sync_bench [sizes...]\n");
    return 2;
  }
  std::vector<size_t> sizes = {200, 10000, 100000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  std::printf("    size  step                                         wall time         rate     peak RSS\n");
  std::fflush(stdout);
  int status_all = 0;
  for (size_t size : sizes) {
    if (ormel::bench::in_child("size " + std::to_string(size), [&] { return ormel::run_size(size); }) != 0) status_all = 1;
  }
  return status_all;
}
