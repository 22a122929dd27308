/*
 * Checks the test environment helpers: PortLock's per-port file lock, the private network
 * namespace, ScopedEnv, run_process and make_owned_temp_dir. Where a second process is needed,
 * flock and sh run as children, so the lock and the temp-folder sweep are observed from outside
 * this process.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/line_client.h"
#include "support/process.h"
#include "support/scripted_server.h"

namespace ormel::test {
namespace {

TEST(TestEnv, PortLockExcludesOtherProcessesAndThisOne) {
  const uint16_t port = 40999;
  auto other_process_can_lock = [&] {
    // flock -n fails at once when the lock file is held, so success means nobody holds it.
    return run_process({"flock", "-n", PortLock::path(port), "true"}).ok();
  };
  {
    PortLock lock({port});
    EXPECT_FALSE(other_process_can_lock());
    // A second lock on the same port in this process throws instead of blocking or succeeding.
    EXPECT_THROW(PortLock({port}), std::runtime_error);
  }
  EXPECT_TRUE(other_process_can_lock());
  // Another process holding it: this one waits, then gives up.
  ChildProcess holder;
  // The child holds the lock while sleep runs. The loop waits until the lock is really taken
  // before the timed attempt.
  holder.start({"flock", PortLock::path(port), "sleep", "30"}, {});
  while (other_process_can_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With a wait of 100 against the child's lock, PortLock gives up and throws.
  EXPECT_THROW(PortLock({port}, 100), std::runtime_error);
  holder.stop();
  // Once the holder is stopped the lock can be taken again.
  EXPECT_NO_THROW(PortLock({port}, 10000));
}

TEST(TestEnv, PrivateNamespaceHasBothLoopbackAddresses) {
  if (!in_test_netns()) {
    // Outside the test namespace use_private_netns() reports failure, and the test is skipped.
    EXPECT_FALSE(use_private_netns());
    GTEST_SKIP() << "needs scripts/in-test-env as root";
  }
  struct stat before {};
  ::stat("/proc/1/ns/net", &before);
  ASSERT_TRUE(use_private_netns()) << "no other threads run in this test program";
  EXPECT_TRUE(use_private_netns()) << "later calls keep it";
  struct stat now {};
  ::stat("/proc/thread-self/ns/net", &now);
  EXPECT_NE(before.st_ino, now.st_ino);
  // A fixed port, reachable on 127.0.0.1; and ::1 answers (refusing) rather than being absent.
  ScriptedServerOptions o;
  o.port = 143;
  ScriptedServer server("S: * OK", o);
  LineClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", 143)) << c.error();
  LineClient v6;
  // Nothing listens on port 1, so an existing ::1 shows up as a refused connection rather than an
  // unreachable address.
  EXPECT_FALSE(v6.connect("::1", 1));
  EXPECT_EQ(v6.error(), "Connection refused");
}

TEST(TestEnv, ScopedEnvRestoresSetAndUnsetVariables) {
  ::unsetenv("ORMEL_SCOPED_A");
  ::setenv("ORMEL_SCOPED_B", "old", 1);
  {
    ScopedEnv a("ORMEL_SCOPED_A", "1");
    // unset removes the variable for the scope and puts back "old" afterwards.
    ScopedEnv b = ScopedEnv::unset("ORMEL_SCOPED_B");
    EXPECT_STREQ(std::getenv("ORMEL_SCOPED_A"), "1");
    EXPECT_EQ(std::getenv("ORMEL_SCOPED_B"), nullptr);
  }
  EXPECT_EQ(std::getenv("ORMEL_SCOPED_A"), nullptr);
  EXPECT_STREQ(std::getenv("ORMEL_SCOPED_B"), "old");
}

TEST(Process, RunCapturesOutputFeedsInputAndSurvivesAnEarlyExit) {
  // cat echoes the fed input to stdout, while stderr and the exit code 3 are captured separately.
  auto r = run_process({"sh", "-c", "cat; echo err >&2; exit 3"}, "in\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "in\n");
  EXPECT_EQ(r.errors, "err\n");
  // The child ignores a large input: no SIGPIPE for the test.
  auto early = run_process({"true"}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(early.ok());
  // At the 100 limit the child is given up on, timed_out is set and exit_code is -1.
  auto slow = run_process({"sleep", "30"}, {}, 100);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
  // A program that cannot be started throws instead of returning a result.
  EXPECT_THROW(run_process({"no-such-program-here"}), std::runtime_error);
}

}  // namespace
}  // namespace ormel::test

namespace ormel::test {
namespace {

TEST(TestEnv, OwnedTempDirsOfGoneProcessesAreSweptOthersKept) {
  namespace fs = std::filesystem;
  const std::string prefix = "ormel-sweep-";
  // A folder whose owner has exited, one of a live process (this one), one without owner.
  auto gone = run_process({"sh", "-c", "echo $$"});
  ASSERT_TRUE(gone.ok());
  const fs::path stale = "/tmp/" + prefix + "stale1";
  const fs::path foreign = "/tmp/" + prefix + "other1";
  fs::create_directories(stale / "sub");
  fs::create_directories(foreign);
  {
    // The owner file holds that PID without its newline, followed by " 1".
    std::ofstream(stale / ".owner") << gone.output.substr(0, gone.output.size() - 1) << " 1\n";
  }
  // Making a new owned folder sweeps folders with this prefix whose .owner names an exited
  // process. The folder without .owner is kept.
  const fs::path mine = make_owned_temp_dir(prefix);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(foreign));
  const fs::path second = make_owned_temp_dir(prefix);
  EXPECT_TRUE(fs::exists(mine)) << "a live owner keeps its folder";
  // Others may enter the new folder.
  EXPECT_EQ(fs::status(mine).permissions() & fs::perms::others_exec, fs::perms::others_exec);
  for (const auto& p : {mine, second, foreign}) fs::remove_all(p);
}

}  // namespace
}  // namespace ormel::test
