// Random fault schedules against the real outbox. Each schedule, drawn from a seed, runs the
// program's back end (setup_app and the outbox worker, in a process of its own, killed, quit and
// started again) with two accounts that share an SMTP server and a Dovecot, and sends 2–6 mails
// of every size from 1 KB to 3 MB to one to four recipients each. The servers fail as real ones
// and the kernel under them do (schedule.cpp lays it out, support/fault_smtp_server.h and
// fault_imap_proxy.h say how): refused connections, a 421 greeting, a TLS alert, refused
// logins and a password changed at the provider, 4xx and 5xx answers (a recipient among
// several, a size limit in the middle of the data), silence, a close, a broken line or a reset
// after the message's end with the message stored or not, a 250 and a drop before QUIT, a
// stall or a trickle in the middle of the data after which the rest still lands when the
// client left it queued; APPENDs refused in every way, dropped before and after the copy was
// stored or answered NO after it, a drop in the search that guards a second APPEND, the Sent
// folder deleted, the IMAP server unreachable. The process is killed at random moments and at
// the worst ones or quits, or the power fails at one of those in the upload; the clock jumps
// days on and is put back, also while the program runs; the disk refuses the claim, a mark or
// every write for a while; the store may be one an older version left, with rows in each of
// its states, at times on a nearly full disk of its own with a large mail in doubt; the user takes
// mails back, removes an account while it sends, and settles what waits for them. Then every
// server works again, everything still on its way lands, and the schedule checks each mail
// against the servers' own record (schedule_check.cpp).
//
// The test runs against time: as many schedules as fit in ORMEL_OUTBOX_SECONDS (420 s; 180 s
// under the sanitizers), from a new seed each run (the time of day) unless ORMEL_OUTBOX_SEED
// names one, each seed printed as it starts; ORMEL_OUTBOX_SCHEDULES=N runs exactly N instead.
// A failing schedule prints its seed and its transcript; ORMEL_OUTBOX_SEED=N with
// ORMEL_OUTBOX_SCHEDULES=1 runs it again (the moments of the kills, and so the paths taken,
// follow the machine's timing). ORMEL_OUTBOX_VERBOSE=1 prints every transcript.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "outbox/schedule.h"
#include "support/power_cut.h"
#include "support/small_disk.h"
#include "support/test_env.h"

namespace ormel {
namespace schedules_test {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t env_number(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : otherwise;
}

}  // namespace

TEST(OutboxSchedules, RandomFaultSchedulesKeepEveryMailAndItsCopy) {
  if (const char* life = std::getenv(LIFE_VARIABLE)) run_life(life);
  ORMEL_REQUIRE_TEST_NETNS();
  // Disks of their own (an older store on a nearly full one) need a mount namespace, made
  // while this process has one thread.
  if (!test::SmallDisk::prepare()) std::printf("no disks of their own in this run\n");
  test::BlockSigpipe no_sigpipe;
  // A new range each run, unless one is asked for.
  const uint64_t first = env_number("ORMEL_OUTBOX_SEED", static_cast<uint64_t>(std::time(nullptr)));
  const uint64_t count = env_number("ORMEL_OUTBOX_SCHEDULES", 0);
  // A run by hand may go on past the first failures.
  const uint64_t max_failures = env_number("ORMEL_OUTBOX_MAX_FAILURES", 3);
  // Most of a schedule is waiting on servers and processes, so a busy machine runs fewer of
  // them in the same time rather than running out of it. The sanitizers make every step
  // slower. The last schedule begun may take a minute or two more.
#ifndef ORMEL_ASAN
  const uint64_t budget_seconds = env_number("ORMEL_OUTBOX_SECONDS", 420);
#else
  const uint64_t budget_seconds = env_number("ORMEL_OUTBOX_SECONDS", 180);
#endif
  if (count)
    std::printf("%llu schedules from seed %llu\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(first));
  else
    std::printf("schedules for %llu s from seed %llu\n",
                static_cast<unsigned long long>(budget_seconds),
                static_cast<unsigned long long>(first));
  std::fflush(stdout);

  World world;
  world.dovecot = std::make_unique<test::Dovecot>();
  world.dovecot->start();
  world.trust = std::make_unique<test::TrustTestCa>();
  test::FaultSmtpServerOptions smtp_options;
  smtp_options.port = 465;
  smtp_options.starttls_port = 587;
  smtp_options.users.clear();  // each schedule adds its own
  // A trickle of about 20 KB a second, below the floor the schedules' sends are given.
  smtp_options.trickle_bytes = 2048;
  smtp_options.trickle_interval_ms = 100;
  smtp_options.idle_timeout_ms = 20000;
  world.smtp = std::make_unique<test::FaultSmtpServer>(smtp_options);
  world.proxy = std::make_unique<test::FaultImapProxy>();
  try {
    // Not as the default: the test's connections to a schedule's store name it.
    test::power_cut::install(world.root.path() / "power-notes", /*as_default=*/false);
    world.power_notes = world.root.path() / "power-notes";
  } catch (const std::runtime_error& e) {
    // Another test of this process took it with its own notes.
    std::printf("no power cuts in this run: %s\n", e.what());
  }

  int failed = 0;
  uint64_t ran = 0;
  uint64_t users_until = first;  // the seeds whose users Dovecot has
  const auto started = Clock::now();
  for (uint64_t seed = first;; ++seed) {
    if (count ? ran >= count : Clock::now() - started >= std::chrono::seconds(budget_seconds))
      break;
    if (seed >= users_until) {
      // Dovecot rereads its users once a second at most: many at a time.
      std::vector<test::DovecotUser> users;
      for (; users_until < seed + 50; ++users_until)
        for (const auto& u : Schedule::users_of(users_until)) users.push_back({u, "pw"});
      world.dovecot->add_users(users);
    }
    std::printf("schedule %llu: seed %llu\n", static_cast<unsigned long long>(ran + 1),
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    std::string broken;
    try {
      Schedule schedule(world, seed);
      broken = schedule.run();
    } catch (const std::exception& e) {
      broken = std::string("an exception: ") + e.what() + "\n";
    }
    ++ran;
    if (!broken.empty()) {
      ++failed;
      ADD_FAILURE() << "schedule " << seed << " broke (run it again with ORMEL_OUTBOX_SEED=" << seed
                    << " ORMEL_OUTBOX_SCHEDULES=1):\n"
                    << broken;
      if (failed >= static_cast<int>(max_failures)) break;
    }
  }
  RecordProperty("schedules", static_cast<int>(ran));
  std::printf("%llu schedules, seeds %llu to %llu, in %.0f s; %d failed\n",
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + ran - 1),
              std::chrono::duration<double>(Clock::now() - started).count(), failed);
}

}  // namespace schedules_test
}  // namespace ormel
