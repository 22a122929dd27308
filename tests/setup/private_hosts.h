#pragma once
// Host names of a test mail domain that resolve to the loopback, for tests that reach real
// servers by name (imap.example.test, ...) the way users' programs do.
//
// The first use gives the calling thread a mount namespace of its own (private propagation)
// and binds a temporary file over /etc/hosts there; threads and child processes started from
// that thread afterwards see the same file. The machine's /etc/hosts is never touched. Only
// inside scripts/in-test-env as root; call it from the test's main thread.
//
//   ORMEL_REQUIRE_TEST_NETNS();
//   test::set_private_hosts({{"imap.example.test", "127.0.0.1"}});
//
// Names not listed go to DNS, which the test network namespace cannot reach, so they fail at
// once: nothing ever leaves the machine.
#include <string>
#include <utility>
#include <vector>

namespace ormel::test {

using HostEntry = std::pair<std::string, std::string>;  // name, address

// Replaces the private hosts file's entries (localhost is always there). Throws
// std::runtime_error when the namespace or the bind mount cannot be made.
void set_private_hosts(const std::vector<HostEntry>& entries);

}  // namespace ormel::test
