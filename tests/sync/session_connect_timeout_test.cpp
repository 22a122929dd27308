// A server that never completes the TCP handshake: the connect gives up after its deadline
// and the session fails as offline. The only test here that waits (about 12 s).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "sync/session.h"
#include "print_error.h"

namespace ormel {
namespace {

TEST(OpenImapSession, ServerThatNeverAnswersTheConnectIsOfflineAfterTheDeadline) {
  // A listener with backlog 0 whose one queue place is taken and never accepted: Linux drops
  // further SYNs, so a new connect gets no answer at all.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // The first has the queue place once its handshake is done (the poll's time only guards
  // against a hang).
  pollfd first{fillers[0], POLLOUT, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1);

  const auto started = std::chrono::steady_clock::now();
  auto s = open_imap_session_as("127.0.0.1", ntohs(a.sin_port), "alice", "alicepw");
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
  EXPECT_GE(waited, std::chrono::milliseconds(11500));
  EXPECT_LT(waited, std::chrono::seconds(20));

  for (int f : fillers) ::close(f);
  ::close(listener);
}

}  // namespace
}  // namespace ormel
