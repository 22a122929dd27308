#include "support/fault_smtp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outbox/smtp_transport.h"
#include "support/test_env.h"
#include "support/test_message.h"

namespace ormel::test {
namespace {

using namespace std::chrono_literals;

// The program's own submission with implicit TLS to the server. Generous bounds, except the
// one a case wants to see run out.
SendStatus submit(const FaultSmtpServer& server, const std::string& raw,
                  const std::string& login = "alice", const std::string& password = "alicepw",
                  std::chrono::seconds short_bound = 60s) {
  SmtpTransport t;
  t.settings.host = "127.0.0.1";
  t.settings.port = server.port();
  t.settings.tls_mode = SmtpTlsMode::Implicit;
  t.settings.login = login;
  t.settings.password = password;
  t.settings.helo_name = "client.example.test";
  t.settings.bounds = {.timeout = 60s, .deadline = 120s, .data_stall = short_bound,
                       .final_reply = short_bound, .quit_timeout = 10000ms};
  return submit_message(t, {"alice@example.test", {"bob@example.test", "carol@example.test"}}, raw);
}

// A message of about `size` bytes whose lines start with dots here and there.
std::string message_of(size_t size) {
  TestMessage m;
  m.subject = "Fault";
  m.body = ".leading dot\n..two dots\n.\nend of the start\n";
  while (m.body.size() < size) m.body += "A line of the body to fill the message up to its size.\n";
  return m.text();
}

TEST(FaultSmtpServer, EachFaultAsTheProgramsClientMeetsIt) {
  ORMEL_REQUIRE_TEST_NETNS();
  TrustTestCa trust;
  FaultSmtpServerOptions options;
  options.trickle_interval_ms = 50;
  FaultSmtpServer server(options);
  std::mutex mutex;
  std::vector<std::pair<SmtpPoint, std::string>> points;
  server.set_hook([&](SmtpPoint p, const std::string& user) {
    std::lock_guard lock(mutex);
    points.emplace_back(p, user);
  });

  enum class Seen { Sent, Offline, Auth, Deferred, Refused, InDoubt };
  struct Case {
    SmtpFault fault;
    size_t size;
    bool short_bound;  // the client's wait for the reply or for its bytes to move runs out
    Seen seen;
    int recorded;  // -1: no message, else whether it was kept
    std::vector<SmtpPoint> points;
  };
  using P = SmtpPoint;
  const Case cases[] = {
      {SmtpFault::None, 2000, false, Seen::Sent, 1, {P::EndReceived, P::Accepted}},
      {SmtpFault::RefuseConnection, 2000, false, Seen::Offline, -1, {}},
      {SmtpFault::AuthRefused, 2000, false, Seen::Auth, -1, {}},
      {SmtpFault::DeferAtMail, 2000, false, Seen::Deferred, -1, {}},
      {SmtpFault::DeferAfterEnd, 2000, false, Seen::Deferred, 0, {P::EndReceived}},
      {SmtpFault::RejectAfterEnd, 2000, false, Seen::Refused, 0, {P::EndReceived}},
      {SmtpFault::SilentAfterEnd, 2000, true, Seen::InDoubt, 1, {P::EndReceived}},
      {SmtpFault::CloseAfterEnd, 2000, false, Seen::InDoubt, 1, {P::EndReceived}},
      {SmtpFault::BrokenReplyAfterEnd, 2000, false, Seen::InDoubt, 1, {P::EndReceived}},
      // The message's bytes wait unacknowledged with the client: the server has not its end.
      {SmtpFault::StallInData, 256 << 10, true, Seen::Offline, -1, {}},
      {SmtpFault::TrickleInData, 40 << 10, false, Seen::Sent, 1, {P::EndReceived, P::Accepted}},
      {SmtpFault::CloseInData, 256 << 10, false, Seen::Offline, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(smtp_fault_name(c.fault));
    server.reset_records();
    {
      std::lock_guard lock(mutex);
      points.clear();
    }
    server.add_faults({c.fault});
    const std::string raw = message_of(c.size);
    const SendStatus sent = submit(server, raw, "alice", "alicepw", c.short_bound ? 1s : 60s);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.faults_left(), 0u);

    if (c.seen == Seen::Sent) {
      EXPECT_TRUE(sent.ok()) << sent.error().error.message;
    } else {
      ASSERT_FALSE(sent.ok());
      const SendFailure& f = sent.error();
      EXPECT_EQ(f.deferred, c.seen == Seen::Deferred) << f.error.message;
      EXPECT_EQ(f.in_doubt, c.seen == Seen::InDoubt) << f.error.message;
      const std::map<Seen, ErrorKind> kinds = {
          {Seen::Offline, ErrorKind::Offline}, {Seen::Auth, ErrorKind::Auth}, {Seen::Refused, ErrorKind::Other}};
      if (auto k = kinds.find(c.seen); k != kinds.end()) {
        EXPECT_EQ(f.error.kind, k->second) << f.error.message;
      }
    }

    const auto messages = server.messages();
    if (c.recorded < 0) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      const FaultSmtpMessage& m = messages[0];
      EXPECT_EQ(m.kept, c.recorded == 1);
      EXPECT_TRUE(m.data == raw) << "dot-unstuffed bytes differ from what was sent";
      EXPECT_EQ(m.auth_user, "alice");
      EXPECT_EQ(m.mail_from, "alice@example.test");
      EXPECT_EQ(m.rcpt_to, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
      EXPECT_EQ(m.fault, c.fault);
    }
    std::lock_guard lock(mutex);
    std::vector<SmtpPoint> seen_points;
    for (auto& [p, user] : points) {
      seen_points.push_back(p);
      EXPECT_EQ(user, "alice");
    }
    EXPECT_EQ(seen_points, c.points);
  }
  // The holds end with the clients that closed, or with the server.
  server.stop();
  EXPECT_EQ(server.open_connections(), 0);
}

// On 465 the program's own send of an outbox row picks implicit TLS by itself.
TEST(FaultSmtpServer, LoginMechanismsUsersAndClientsAtOnce) {
  ORMEL_REQUIRE_TEST_NETNS();
  TrustTestCa trust;
  FaultSmtpServerOptions options;
  options.port = 465;
  options.auth_mechanisms = "LOGIN";
  FaultSmtpServer server(options);
  const std::string raw = message_of(100 << 10);
  auto send = [&](const std::string& user, const std::string& password) {
    Account a;
    a.id = a.email = user + "@example.test";
    a.provider = "custom";
    a.username = user;
    a.smtp_host = "127.0.0.1";
    a.smtp_port = server.port();
    return send_outbox_message(a, password, a.email, "bob@example.test", raw);
  };
  // A wrong password is refused without a fault.
  const SendStatus refused = send("alice", "wrong");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error.kind, ErrorKind::Auth);
  // Two accounts at once, each held at the end of its message until both have arrived
  // there: the server serves them side by side.
  std::mutex mutex;
  std::condition_variable cv;
  int at_end = 0;
  server.set_hook([&](SmtpPoint p, const std::string&) {
    if (p != SmtpPoint::EndReceived) return;
    std::unique_lock lock(mutex);
    ++at_end;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return at_end == 2; });
  });
  SendStatus a, b;
  std::thread other([&] { b = send("bob", "bobpw"); });
  a = send("alice", "alicepw");
  other.join();
  EXPECT_TRUE(a.ok());
  EXPECT_TRUE(b.ok());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(at_end, 2);
  }
  std::vector<std::string> users;
  for (const auto& m : server.messages()) {
    EXPECT_TRUE(m.kept);
    users.push_back(m.auth_user);
  }
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(server.connections(), 3);
}

}  // namespace
}  // namespace ormel::test
