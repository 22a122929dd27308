#pragma once
// Where the tests run: scripts/in-test-env gives (as root) a network namespace with loopback up.
// Tests against real servers on fixed ports (143/993 for Dovecot, 587/465 for SMTP) skip
// themselves elsewhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// ORMEL_ASAN: built with AddressSanitizer, whose shadow memory and quarantine make peak
// memory figures meaningless.
#if defined(__SANITIZE_ADDRESS__)
#define ORMEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORMEL_ASAN 1
#endif
#endif

namespace ormel::test {

// True inside scripts/in-test-env as root (ORMEL_IN_NETNS=1).
bool in_test_netns();

// Moves this process into a network namespace of its own (loopback up), once, so servers on
// fixed ports never clash with parallel test processes (ctest -j shares one namespace).
// Only the calling thread and threads it starts later move; so when other threads exist
// already it stays where it is. Returns true when the process has a private namespace.
// Call it from the test's main thread; the real-server fixtures call it themselves.
bool use_private_netns();

// Holds fixed TCP ports of the current network namespace for its lifetime, across processes
// (flock on a file per namespace and port), so two fixtures never fight over 143. Waits up to
// wait_ms for another process; throws std::runtime_error when that runs out or when this
// process holds one of the ports already.
class PortLock {
 public:
  // The lock file for a port of the calling thread's namespace (util-linux `flock` can take
  // it too, e.g. from a shell script).
  static std::string path(uint16_t port);
  explicit PortLock(std::vector<uint16_t> ports, int wait_ms = 300000);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  std::vector<uint16_t> ports_;
  std::vector<int> fds_;
};

// Makes /tmp/<prefix>XXXXXX (mode 0755, so unprivileged server processes can walk it) and
// records this process as its owner; on the way removes folders of the same prefix whose
// owner process is gone (a crashed or killed test leaves no destructor behind). The caller
// removes its own folder.
std::filesystem::path make_owned_temp_dir(const std::string& prefix);

// Sets (or, with unset(), removes) an environment variable and restores it on scope exit.
// Not thread safe, like setenv: use it before the test starts threads.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  static ScopedEnv unset(std::string name);
  ~ScopedEnv();
  ScopedEnv(ScopedEnv&& other) noexcept;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  ScopedEnv() = default;
  std::string name_;
  bool had_ = false;
  std::string old_;
  bool active_ = false;
};

// Blocks SIGPIPE in the calling thread while it lives and discards any raised meanwhile, so
// writing to a peer that went away (through OpenSSL or a pipe) fails with EPIPE instead of
// ending the test process.
class BlockSigpipe {
 public:
  BlockSigpipe();
  ~BlockSigpipe();
  BlockSigpipe(const BlockSigpipe&) = delete;
  BlockSigpipe& operator=(const BlockSigpipe&) = delete;

 private:
  sigset_t old_;  // the thread's mask before
};

}  // namespace ormel::test

// Skips the current test unless it runs inside scripts/in-test-env as root.
#define ORMEL_REQUIRE_TEST_NETNS()                                                         \
  do {                                                                                     \
    if (!::ormel::test::in_test_netns())                                                   \
      GTEST_SKIP() << "needs scripts/in-test-env as root (private network namespace)";     \
  } while (0)
