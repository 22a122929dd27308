// Sending through the real outbox to a local aiosmtpd, with the copy to Sent on a local
// Dovecot:
//  - throughput: 100 queued messages sent by one pass (messages per second);
//  - latency: time from send_email to "sent" beyond the 5 s undo window, with the real
//    worker thread (700 ms between passes) and the real clock;
//  - memory: peak RSS while a message with a 20 MB attachment is queued and sent;
//  - status: the bytes the database writes and the time for one change of status of a row
//    whose message is 4 MiB (retry_send, ten times).
//
// Run as root in the test environment (own network namespace, servers on fixed ports):
//   bash scripts/in-test-env build/bench/outbox_bench [throughput|latency|memory|status]...
// Each part runs in a child process of its own, so its peak memory is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "outbox/outbox.h"
#include "measure.h"
#include "outbox/outbox_worker.h"
#include "state/app_state.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/smtp_server.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

const std::string ACCOUNT = "alice@example.test";

using bench::peak_rss_kib;
using bench::seconds_since;

struct Servers {
  test::Dovecot dovecot;
  test::SmtpServer smtp;
  std::unique_ptr<test::TrustTestCa> trust;
  test::AppStateFixture f;
  Servers() {
    dovecot.start();
    smtp.start();
    trust = std::make_unique<test::TrustTestCa>();
    f.add_account(test::imap_account(ACCOUNT, "localhost", test::Dovecot::kImapsPort, "alice"),
                  "alicepw");
  }
};

Compose message(const std::string& subject) {
  Compose c;
  c.account = ACCOUNT;
  c.to = "Bob <bob@example.test>, carl@example.test";
  c.subject = subject;
  c.body = "Hej!\n\nEtt vanligt litet brev med några rader text.\n";
  return c;
}

int64_t queue(AppState& state, const Compose& c) {
  auto id = send_email(state, c);
  if (!id) throw std::runtime_error("send_email: " + id.error().message);
  return *id;
}

int throughput() {
  Servers s;
  constexpr int N = 100;
  // One message first, so the pass below runs on connected sessions, as it usually does.
  queue(s.f.app(), message("Uppvärmning"));
  s.f.clock->advance(5);
  run_outbox(s.f.app());

  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < N; ++i) queue(s.f.app(), message("Brev " + std::to_string(i)));
  double queue_secs = seconds_since(started);
  s.f.clock->advance(5);
  started = std::chrono::steady_clock::now();
  run_outbox(s.f.app());
  double send_secs = seconds_since(started);
  size_t delivered = s.smtp.deliveries().size() - 1;
  std::printf("throughput: %d send_email calls in %.1f ms (%.0f/s); one pass sent %zu in %.2f s "
              "= %.1f messages/s (SMTP + APPEND to Sent + Sent resync each); peak %ld KiB\n",
              N, queue_secs * 1000, N / queue_secs, delivered, send_secs, delivered / send_secs,
              peak_rss_kib());
  return delivered == N ? 0 : 1;
}

int latency() {
  Servers s;
  s.f.app().clock = std::make_shared<SystemClock>();
  std::thread(run_outbox_worker, s.f.state).detach();
  constexpr int N = 5;
  std::vector<double> beyond;
  for (int i = 0; i < N; ++i) {
    size_t before = s.f.events->count("sent");
    auto started = std::chrono::steady_clock::now();
    queue(s.f.app(), message("Vänta " + std::to_string(i)));
    if (!s.f.events->wait_for("sent", before + 1, std::chrono::seconds(60)))
      throw std::runtime_error("no \"sent\"");
    beyond.push_back(seconds_since(started) - 5.0);
  }
  std::sort(beyond.begin(), beyond.end());
  double sum = 0;
  for (double b : beyond) sum += b;
  std::printf("latency: send_email to \"sent\" beyond the 5 s window over %d messages: "
              "min %.0f ms, mean %.0f ms, max %.0f ms (whole seconds of the clock and the "
              "700 ms pass interval included)\n",
              N, beyond.front() * 1000, sum / N * 1000, beyond.back() * 1000);
  std::fflush(stdout);
  _exit(0);  // the worker thread never ends
}

int memory() {
  Servers s;
  const auto file = s.f.dir.path() / "bilaga.bin";
  {
    // Written a megabyte at a time, so that making the file adds nothing to the peak.
    std::vector<char> data(1u << 20);
    std::mt19937 rng(7);
    std::ofstream out(file, std::ios::binary);
    for (int mb = 0; mb < 20; ++mb) {
      for (char& c : data) c = static_cast<char>(rng());
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
  }
  long before = peak_rss_kib();
  Compose c = message("Stor bilaga");
  c.attachments = {file.string()};
  auto started = std::chrono::steady_clock::now();
  int64_t id = queue(s.f.app(), c);
  double queue_secs = seconds_since(started);
  long after_queue = peak_rss_kib();
  s.f.clock->advance(5);
  started = std::chrono::steady_clock::now();
  run_outbox(s.f.app());
  double send_secs = seconds_since(started);
  // Taken before the check below reads the delivered message into this process.
  long after_pass = peak_rss_kib();
  bool sent = s.smtp.deliveries().size() == 1;
  std::printf("memory: 20 MB attachment (id %lld): peak RSS %ld KiB before, %ld KiB after "
              "send_email (%.0f ms), %ld KiB after the pass (%.0f ms, %s)\n",
              static_cast<long long>(id), before, after_queue, queue_secs * 1000, after_pass,
              send_secs * 1000, sent ? "delivered" : "NOT delivered");
  return sent ? 0 : 1;
}

// Bytes this process has written through system calls so far (/proc/self/io, "wchar").
long long bytes_written() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  throw std::runtime_error("no /proc/self/io");
}

int status() {
  test::AppStateFixture f;
  constexpr int N = 10;
  const std::string message(size_t{4} << 20, 'm');
  const int64_t id = probe::insert_outbox_row(
      f.app(), {.account = ACCOUNT, .raw = message, .env_from = ACCOUNT,
                .env_to = "bob@example.test", .compose_json = "{}", .subject = "Stor",
                .send_after = NEVER, .status = "error", .error = "Fel."});
  const long long before = bytes_written();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < N; ++i) {
    if (!retry_send(f.app(), id)) throw std::runtime_error("retry_send");
  }
  const double secs = seconds_since(started);
  const long long bytes = bytes_written() - before;
  std::printf("status: %d changes of a row with a 4 MiB message: %.1f KiB written to the "
              "database per change, %.2f ms each\n",
              N, static_cast<double>(bytes) / N / 1024, secs * 1000 / N);
  return 0;
}

}  // namespace
}  // namespace ormel

int main(int argc, char** argv) {
  if (!ormel::test::in_test_netns()) {
    std::fprintf(stderr, "run it as root inside the test environment:\n"
                         "  bash scripts/in-test-env build/bench/outbox_bench [throughput|latency|memory|status]...\n");
    return 2;
  }
  std::vector<std::string> parts = {"throughput", "latency", "memory", "status"};
  if (argc > 1) parts.assign(argv + 1, argv + argc);
  int status_all = 0;
  for (const std::string& part : parts) {
    const int rc = ormel::bench::in_child(part, [&] {
      if (part == "throughput") return ormel::throughput();
      if (part == "latency") return ormel::latency();
      if (part == "memory") return ormel::memory();
      if (part == "status") return ormel::status();
      std::fprintf(stderr, "unknown part %s\n", part.c_str());
      return 1;
    });
    if (rc != 0) status_all = 1;
  }
  return status_all;
}
