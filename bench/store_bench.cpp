// The storage side of the synchronisation, without a network: 200 header sections parsed and
// stored the way the header fetch hands them over (4 chunks of 50), 30 bodies stored the way
// the prefetch does (6 chunks of 5), and list_messages through the command table on a store
// seeded with 10,005 and 100,005 messages (a third with a stored body), also through the
// headless harness so that the peak memory is the real back end's.
//
//   build/bench/store_bench [runs]
// Each part runs in a child process of its own, so its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "imap/imap_response.h"
#include "measure.h"
#include "state/app_state.h"
#include "store/messages.h"
#include "store/queries.h"
#include "store/transaction.h"
#include "support/harness_client.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_message.h"
#include "sync/bodies.h"
#include "sync/headers.h"

namespace ormel {
namespace {

using bench::peak_rss_kib;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

const std::string ACCOUNT = "alice@example.test";

struct Figures {
  double median_ms;
  double mean_ms;
};

Figures summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double total = 0;
  for (double v : ms) total += v;
  return {ms[ms.size() / 2], total / static_cast<double>(ms.size())};
}

void report(const std::string& what, Figures f) {
  std::printf("%-52s %9.2f ms median %9.2f ms mean %9ld KiB peak\n", what.c_str(), f.median_ms,
              f.mean_ms, peak_rss_kib());
  std::fflush(stdout);
}

// A header section shaped like everyday mail from a list server: trace and signature headers
// around the ones the list needs, encoded words in names and subjects.
std::string header_section(size_t i) {
  test::TestMessage m;
  m.from = i % 3 == 0 ? "=?utf-8?q?=C3=85sa_Berg?= <asa@example.test>" : "Bo Ek <bo@example.test>";
  m.to = "Alice <alice@example.test>";
  m.cc = i % 5 == 0 ? "Karin <karin@example.test>, \"Lars, kassör\" <lars@example.test>" : "";
  m.subject = i % 4 == 0 ? "=?utf-8?b?" "RmFrdHVyYSBmw7ZyIG1hag==" "?= nr " + std::to_string(i)
                         : "Meddelande " + std::to_string(i) + " om fakturan";
  m.message_id = "<bench-" + std::to_string(i) + "@example.test>";
  if (i % 7 == 0) m.in_reply_to = "<bench-" + std::to_string(i - 1) + "@example.test>";
  m.content_type = i % 6 == 0 ? "multipart/mixed; boundary=\"b1\"" : "text/plain; charset=utf-8";
  m.headers = {
      {"Received", "from mx.example.test (mx.example.test [192.0.2.1])\r\n\tby imap.example.test "
                   "with ESMTPS id 4T1x2y3z; Mon, 01 Jan 2024 10:00:0" + std::to_string(i % 10) +
                   " +0000"},
      {"Received", "from [10.0.0.2] by mx.example.test with ESMTP; Mon, 01 Jan 2024 09:59:58 +0000"},
      {"DKIM-Signature", "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test; s=s1;\r\n\t"
                         "h=from:to:subject:date:message-id; bh=" + std::string(44, 'b') +
                         ";\r\n\tb=" + std::string(172, 'a')},
      {"List-Id", "Kassan <kassan.example.test>"},
      {"List-Unsubscribe", "<mailto:leave@example.test>"},
      {"X-Mailer", "Bench 1.0"},
  };
  m.body = "";
  std::string text = m.text();
  return text.substr(0, text.find("\r\n\r\n") + 4);
}

std::vector<FetchItem> header_items(uint32_t first_uid, size_t n) {
  std::vector<FetchItem> items;
  for (size_t k = 0; k < n; ++k) {
    FetchItem item;
    item.uid = first_uid + static_cast<uint32_t>(k);
    item.flags = std::vector<std::string>{k % 2 ? "\\Seen" : "\\Recent"};
    item.internal_date = "01-Jan-2024 10:00:00 +0000";
    item.rfc822_size = 2300 + k;
    item.sections.emplace_back("HEADER", header_section(first_uid + k));
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<uint32_t> uids_of(const std::vector<FetchItem>& items) {
  std::vector<uint32_t> uids;
  for (const auto& item : items) uids.push_back(*item.uid);
  return uids;
}

// 200 headers: 4 chunks of 50, each handed over as one UID FETCH answer. The parse alone is
// timed as well, so the store's share is the difference.
void bench_headers(int runs) {
  std::vector<std::vector<FetchItem>> chunks;
  for (uint32_t c = 0; c < 4; ++c) chunks.push_back(header_items(1 + c * 50, 50));
  std::vector<double> parse_ms, total_ms, sent_ms;
  for (int r = 0; r <= runs; ++r) {
    auto start = Clock::now();
    size_t rows = 0;
    for (const auto& chunk : chunks) {
      HeaderParser parser;  // one per chunk, as the header fetch does
      for (const auto& item : chunk) rows += header_row(*item.uid, item, 0, parser).uid != 0;
    }
    double parse = seconds_since(start) * 1000.0;
    if (rows != 200) std::abort();

    for (const char* folder : {"inbox", "sent"}) {
      test::AppStateFixture f;
      start = Clock::now();
      for (const auto& chunk : chunks) {
        auto n = store_header_chunk(f.app(), ACCOUNT, folder, uids_of(chunk), chunk, false);
        if (!n || *n != 50) std::abort();
      }
      double total = seconds_since(start) * 1000.0;
      if (r == 0) continue;  // warm-up
      (std::string(folder) == "inbox" ? total_ms : sent_ms).push_back(total);
    }
    if (r > 0) parse_ms.push_back(parse);
  }
  report("200 headers: parse only", summarise(parse_ms));
  report("200 headers: parsed and stored (inbox)", summarise(total_ms));
  report("200 headers: parsed and stored (sent, contacts)", summarise(sent_ms));
}

// 30 bodies of 2 to 60 KB into rows stored by the header fetch: 6 chunks of 5, as the prefetch.
void bench_bodies(int runs) {
  auto rows = header_items(1, 30);
  std::vector<std::vector<FetchItem>> chunks(6);
  for (uint32_t k = 0; k < 30; ++k) {
    FetchItem item;
    item.uid = 1 + k;
    std::string raw = rows[k].sections[0].second.value_or("");
    std::string line(76, static_cast<char>('a' + k % 26));
    while (raw.size() < 2000 + static_cast<size_t>(k) * 2000) raw += line + "\r\n";
    item.sections.emplace_back("", std::move(raw));
    chunks[k / 5].push_back(std::move(item));
  }
  std::vector<double> ms;
  for (int r = 0; r <= runs; ++r) {
    test::AppStateFixture f;
    if (!store_header_chunk(f.app(), ACCOUNT, "inbox", uids_of(rows), rows, false)) std::abort();
    auto start = Clock::now();
    for (const auto& chunk : chunks) {
      if (!store_body_chunk(f.app(), ACCOUNT, "inbox", uids_of(chunk), chunk)) std::abort();
    }
    double total = seconds_since(start) * 1000.0;
    if (r > 0) ms.push_back(total);
  }
  report("30 bodies stored (6 chunks of 5)", summarise(ms));
}

// Whether message `i` of `n` has its body stored: the prefetch brings in the newest quarter
// of the folder, and every tenth older one was opened once.
bool has_body(size_t i, size_t n) { return i >= n - n / 4 || i % 10 == 0; }

// A raw message of 2 to 24 KB: its header section and lines of text.
std::string raw_message(size_t i) {
  std::string raw = header_section(i);
  const size_t want = 2000 + (i % 12) * 2000;
  std::string line(76, static_cast<char>('a' + i % 26));
  while (raw.size() < want) raw += line + "\r\n";
  return raw;
}

// A store of `n` inbox messages shaped like the header fetch writes them, a third of them with
// their body stored (has_body), with a sent folder whose replies mark every 50th message
// answered. No pending operations.
void seed_store(Database& db, size_t n) {
  auto tx = Transaction::begin(db);
  if (!tx) std::abort();
  for (size_t i = 0; i < n; ++i) {
    MessageRow m;
    m.account = ACCOUNT;
    m.folder = "inbox";
    m.uid = static_cast<uint32_t>(i + 1);
    m.from_name = i % 3 == 0 ? "Åsa Berg" : "Bo Ek";
    m.from_addr = i % 3 == 0 ? "asa@example.test" : "bo@example.test";
    m.to_json = R"([["Alice","alice@example.test"]])";
    m.cc_json = "[]";
    m.subject = "Meddelande " + std::to_string(i) + " om fakturan \"mars\"";
    m.date = 1704067200 + static_cast<int64_t>(i) * 60;
    m.seen = i % 4 != 0;
    m.has_att = i % 6 == 0;
    m.message_id = "bench-" + std::to_string(i) + "@example.test";
    const std::string raw = has_body(i, n) ? raw_message(i) : std::string();
    m.size = raw.empty() ? 2300 : static_cast<int64_t>(raw.size());
    if (!upsert_message(db, m)) std::abort();
    if (!raw.empty() && !store_raw_message(db, ACCOUNT, "inbox", m.uid, raw)) std::abort();
    if (i % 50 == 0) {
      MessageRow s = m;
      s.folder = "sent";
      s.in_reply_to = m.message_id;
      s.message_id = "reply-" + std::to_string(i) + "@example.test";
      if (!upsert_message(db, s)) std::abort();
    }
  }
  if (!tx->commit()) std::abort();
}

// Peak resident memory of a process, from /proc (KiB).
long process_peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The children of this process (the harness is the only one while it runs).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) out.push_back(pid);
  }
  return out;
}

void bench_list(size_t n, int runs) {
  test::AppStateFixture f;
  {
    std::lock_guard lock(f.app().db_mutex);
    seed_store(f.app().db, n);
  }
  const long seeded_kib = peak_rss_kib();
  CommandTable table;
  register_store_commands(table);
  Dispatcher dispatcher(std::move(table), nullptr, 1);
  dispatcher.set_state(f.state);
  size_t bytes = 0;
  std::vector<double> ms;
  for (int r = 0; r <= runs; ++r) {
    auto start = Clock::now();
    dispatcher.dispatch("list_messages", Json{{"account", ACCOUNT}, {"folder", "inbox"}},
                        [&](Answer a) { bytes = a.ok ? a.json.size() : 0; });
    double total = seconds_since(start) * 1000.0;
    if (bytes == 0) std::abort();
    if (r > 0) ms.push_back(total);
  }
  std::printf("%zu rows (%zu KiB of JSON); peak %ld KiB after seeding\n", n, bytes / 1024,
              seeded_kib);
  report("list_messages, " + std::to_string(n) + " rows (command table)", summarise(ms));
  // For comparison: query_message_list, the same rows from the statement with a subquery per
  // row, read into values, no JSON written.
  std::vector<double> rows_ms;
  for (int r = 0; r <= runs; ++r) {
    auto start = Clock::now();
    std::lock_guard lock(f.app().db_mutex);
    auto rows = query_message_list(f.app().db, ACCOUNT, "inbox");
    double total = seconds_since(start) * 1000.0;
    if (!rows || rows->size() != n) std::abort();
    if (r > 0) rows_ms.push_back(total);
  }
  report("  query_message_list: rows as values, no JSON", summarise(rows_ms));

  // The real back end on a store seeded the same way: its peak memory once it has listed them.
  test::TempDir data;
  {
    Database db = test::open_prepared_database(data.path() / "ormel.db");
    seed_store(db, n);
  }
  test::HarnessClient harness({.data_dir = data.path()});
  if (!harness.call("get_accounts").ok) std::abort();
  std::vector<pid_t> kids = children();
  if (kids.size() != 1) std::abort();
  const long idle_kib = process_peak_kib(kids[0]);
  std::vector<double> harness_ms;
  for (int r = 0; r <= runs; ++r) {
    auto start = Clock::now();
    auto answer = harness.call("list_messages", {{"account", ACCOUNT}, {"folder", "inbox"}});
    double total = seconds_since(start) * 1000.0;
    if (!answer.ok || answer.ok->size() != n) std::abort();
    if (r > 0) harness_ms.push_back(total);
  }
  Figures h = summarise(harness_ms);
  std::printf("%-52s %9.2f ms median %9.2f ms mean %9ld KiB peak (back end; %ld KiB before)\n",
              ("list_messages, " + std::to_string(n) + " rows (harness, to its answer)").c_str(),
              h.median_ms, h.mean_ms, process_peak_kib(kids[0]), idle_kib);
  std::fflush(stdout);
}

}  // namespace
}  // namespace ormel

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  int rc = 0;
  rc |= ormel::bench::in_child("headers", [&] {
    ormel::bench_headers(runs);
    return 0;
  });
  rc |= ormel::bench::in_child("bodies", [&] {
    ormel::bench_bodies(runs);
    return 0;
  });
  for (size_t n : {size_t{10005}, size_t{100005}}) {
    rc |= ormel::bench::in_child("list " + std::to_string(n), [&] {
      ormel::bench_list(n, n > 50000 ? std::max(1, runs / 2) : runs);
      return 0;
    });
  }
  return rc;
}
