#include "support/fault_smtp_server.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tls_stream.h"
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

// The message as the data of a DATA command: dot-stuffed, with its end.
std::string data_of(const std::string& raw) {
  std::string stuffed;
  for (size_t at = 0; at < raw.size();) {
    const size_t nl = raw.find('\n', at);
    const std::string line = raw.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
    stuffed += (line[0] == '.' ? "." : "") + line;
    at += line.size();
  }
  return stuffed + ".\r\n";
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
    SmtpFaultPlan plan;
    size_t size;
    bool short_bound;  // the client's wait for the reply or for its bytes to move runs out
    Seen seen;
    int recorded;  // -1: no message, else whether it was kept
    std::vector<SmtpPoint> points;
  };
  using P = SmtpPoint;
  auto plan = [](SmtpFault f, bool keeps = true) {
    SmtpFaultPlan p = f;
    p.keeps = keeps;
    return p;
  };
  // A link that stays down until the server gives up on it.
  SmtpFaultPlan lost_link = SmtpFault::StallInData;
  lost_link.hold_ms = 2000;
  lost_link.comes_back = false;
  const std::vector<P> data_end = {P::DataBegun, P::EndReceived};
  const std::vector<P> accepted = {P::DataBegun, P::EndReceived, P::Accepted};
  // The client's QUIT after the 250: it read it.
  const std::vector<P> read = {P::DataBegun, P::EndReceived, P::Accepted, P::ReplyRead};
  const Case cases[] = {
      {SmtpFault::None, 2000, false, Seen::Sent, 1, read},
      {SmtpFault::RefuseConnection, 2000, false, Seen::Offline, -1, {}},
      {SmtpFault::TlsAlert, 2000, false, Seen::Refused, -1, {}},
      {SmtpFault::GreetingRefused, 2000, false, Seen::Deferred, -1, {}},
      {SmtpFault::AuthRefused, 2000, false, Seen::Auth, -1, {}},
      {SmtpFault::DeferAtMail, 2000, false, Seen::Deferred, -1, {}},
      {SmtpFault::RecipientRefused, 2000, false, Seen::Refused, -1, {}},
      {SmtpFault::DeferAfterEnd, 2000, false, Seen::Deferred, 0, data_end},
      {SmtpFault::RejectAfterEnd, 2000, false, Seen::Refused, 0, data_end},
      {plan(SmtpFault::SilentAfterEnd), 2000, true, Seen::InDoubt, 1, data_end},
      {plan(SmtpFault::SilentAfterEnd, false), 2000, true, Seen::InDoubt, 0, data_end},
      {plan(SmtpFault::CloseAfterEnd), 2000, false, Seen::InDoubt, 1, data_end},
      {plan(SmtpFault::BrokenReplyAfterEnd, false), 2000, false, Seen::InDoubt, 0, data_end},
      {plan(SmtpFault::ResetAfterEnd), 2000, false, Seen::InDoubt, 1, data_end},
      {plan(SmtpFault::ResetAfterEnd, false), 2000, false, Seen::InDoubt, 0, data_end},
      {SmtpFault::DropBeforeQuit, 2000, false, Seen::Sent, 1, accepted},
      // The message's bytes wait unacknowledged with the client: the server has not its end.
      {lost_link, 256 << 10, true, Seen::Offline, -1, {P::DataBegun}},
      {SmtpFault::TrickleInData, 40 << 10, false, Seen::Sent, 1, read},
      {SmtpFault::CloseInData, 256 << 10, false, Seen::Offline, -1, {P::DataBegun}},
      {SmtpFault::RefuseInData, 256 << 10, false, Seen::Refused, -1, {P::DataBegun}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(smtp_fault_name(c.plan.fault)) + (c.plan.keeps ? "" : ", not kept"));
    server.reset_records();
    {
      std::lock_guard lock(mutex);
      points.clear();
    }
    server.add_faults({c.plan});
    const std::string raw = message_of(c.size);
    const SendStatus sent = submit(server, raw, "alice", "alicepw", c.short_bound ? 1s : 60s);
    // What the server's side still does after the client's end is done once its thread is.
    ASSERT_TRUE(server.wait_for([&] { return server.open_connections() == 0; }));
    ASSERT_EQ(server.connections(), 1);
    EXPECT_EQ(server.faults_left(), 0u);
    const FaultSmtpConnection record = server.connection_records()[0];
    EXPECT_TRUE(record.ended);
    EXPECT_EQ(record.plan.fault, c.plan.fault);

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
      EXPECT_FALSE(record.end_received);
    } else {
      ASSERT_EQ(messages.size(), 1u);
      const FaultSmtpMessage& m = messages[0];
      EXPECT_EQ(m.kept, c.recorded == 1);
      EXPECT_EQ(record.kept, m.kept);
      EXPECT_TRUE(record.end_received);
      EXPECT_TRUE(m.data == raw) << "dot-unstuffed bytes differ from what was sent";
      EXPECT_EQ(m.auth_user, "alice");
      EXPECT_EQ(m.mail_from, "alice@example.test");
      EXPECT_EQ(m.rcpt_to, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
      EXPECT_EQ(m.fault, c.plan.fault);
      EXPECT_EQ(m.connection, 0);
    }
    // The record of what the connection came to.
    if (c.plan.fault == SmtpFault::AuthRefused) {
      EXPECT_EQ(record.auth_refusals, 1);
    }
    if (c.seen == Seen::Sent || c.recorded >= 0) {
      EXPECT_EQ(record.user, "alice");
      EXPECT_EQ(record.rcpt_to, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
    }
    EXPECT_EQ(record.data_begun, !c.points.empty());
    if (c.seen == Seen::Sent) {
      EXPECT_EQ(record.end_reply, 250);
    }
    if (c.plan.fault == SmtpFault::RecipientRefused) {
      EXPECT_EQ(record.refusal, 550);
    }
    if (c.plan.fault == SmtpFault::RefuseInData) {
      EXPECT_EQ(record.end_reply, 552);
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

// A server that stalls in the middle of the message and reads on later: what the client left
// queued when it gave up still lands, its end among it, and the server stores the message, as
// a real kernel delivers what a plain close() left behind. Only an abortive close (SO_LINGER 0)
// discards it and sends a reset, and nothing is stored.
TEST(FaultSmtpServer, AStallThatEndsTakesWhatAGivenUpClientLeftQueued) {
  ORMEL_REQUIRE_TEST_NETNS();
  TrustTestCa trust;
  FaultSmtpServer server;
  const std::string raw = message_of(256 << 10);
  const std::string stuffed = data_of(raw);
  for (const bool abortive : {false, true}) {
    SCOPED_TRACE(abortive ? "abortive close" : "plain close");
    server.reset_records();
    SmtpFaultPlan stall = SmtpFault::StallInData;
    stall.hold_ms = 1000;
    server.add_faults({stall});
    auto stream = TlsStream::connect("127.0.0.1", server.port());
    ASSERT_TRUE(stream.ok());
    // Room for the whole message in the client's queue.
    const int queue = 4 << 20;
    ASSERT_EQ(::setsockopt(stream->native_handle(), SOL_SOCKET, SO_SNDBUF, &queue, sizeof queue), 0);
    ASSERT_TRUE(stream->start_tls("127.0.0.1").ok());
    auto say = [&](const std::string& line, const std::string& code) {
      if (!line.empty()) {
        ASSERT_TRUE(stream->write_all(line + "\r\n").ok());
      }
      for (;;) {
        auto reply = stream->read_line(4096);
        ASSERT_TRUE(reply.ok()) << line;
        ASSERT_EQ(reply->substr(0, 3), code) << *reply;
        if (reply->size() < 4 || (*reply)[3] == ' ') return;
      }
    };
    say("", "220");
    say("EHLO client.example.test", "250");
    say("AUTH PLAIN AGFsaWNlAGFsaWNlcHc=", "235");  // \0alice\0alicepw
    say("MAIL FROM:<alice@example.test>", "250");
    say("RCPT TO:<bob@example.test>", "250");
    say("DATA", "354");
    ASSERT_TRUE(stream->write_all(stuffed).ok());
    if (abortive) {
      const linger lg{1, 0};
      ASSERT_EQ(::setsockopt(stream->native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    }
    stream->close();
    ASSERT_TRUE(server.wait_for([&] { return server.open_connections() == 0; }));
    const auto messages = server.messages();
    if (abortive) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].kept);
      EXPECT_TRUE(messages[0].data == raw);
      EXPECT_EQ(server.connection_records()[0].end_reply, 250);
      EXPECT_FALSE(server.connection_records()[0].reply_read);
    }
  }
}

// A server with a size limit announces it, refuses a MAIL FROM that offers more, and refuses a
// message that grows past it in the middle of the data, closing the connection after its word.
TEST(FaultSmtpServer, ASizeLimitIsAnnouncedAndHeld) {
  ORMEL_REQUIRE_TEST_NETNS();
  TrustTestCa trust;
  FaultSmtpServer server;
  server.set_size_limit(20000);
  auto stream = TlsStream::connect("127.0.0.1", server.port());
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream->start_tls("127.0.0.1").ok());
  // The reply to `line` (none: the greeting), all its lines.
  auto reply = [&](const std::string& line) {
    if (!line.empty()) {
      EXPECT_TRUE(stream->write_all(line + "\r\n").ok());
    }
    std::string all;
    for (;;) {
      auto got = stream->read_line(4096);
      if (!got.ok()) return all + "(gone)";
      all += *got + "\n";
      if (got->size() < 4 || (*got)[3] == ' ') return all;
    }
  };
  EXPECT_EQ(reply("").substr(0, 3), "220");
  EXPECT_NE(reply("EHLO client.example.test").find("250-SIZE 20000\n"), std::string::npos);
  EXPECT_EQ(reply("AUTH PLAIN AGFsaWNlAGFsaWNlcHc=").substr(0, 3), "235");
  EXPECT_EQ(reply("MAIL FROM:<alice@example.test> SIZE=20001"),
            "552 5.3.4 Message size exceeds fixed limit\n");
  EXPECT_EQ(reply("MAIL FROM:<alice@example.test> SIZE=19000").substr(0, 3), "250");
  EXPECT_EQ(reply("RCPT TO:<bob@example.test>").substr(0, 3), "250");
  EXPECT_EQ(reply("DATA").substr(0, 3), "354");
  // Larger than it said: the server's word comes in the middle of the data, then its close.
  std::string data = data_of(message_of(30000));
  data.resize(data.size() - 2);  // reply() ends it
  EXPECT_EQ(reply(data), "552 5.3.4 Message size exceeds fixed limit\n");
  EXPECT_EQ(reply(""), "(gone)");
  ASSERT_TRUE(server.wait_for([&] { return server.open_connections() == 0; }));
  const auto record = server.connection_records().at(0);
  EXPECT_EQ(record.size_limit, 20000u);
  EXPECT_EQ(record.size_offered, 19000u);
  EXPECT_EQ(record.end_reply, 552);
  EXPECT_TRUE(server.messages().empty());
}

// A password changed on the server: the old one is refused from then on, and the refusal is on
// record with the login name.
TEST(FaultSmtpServer, APasswordChangedOnTheServerRefusesTheOldOne) {
  ORMEL_REQUIRE_TEST_NETNS();
  TrustTestCa trust;
  FaultSmtpServer server;
  server.set_user("dave", "davepw");
  ASSERT_TRUE(submit(server, message_of(1000), "dave", "davepw").ok());
  server.set_user("dave", "newpw");
  const SendStatus refused = submit(server, message_of(1000), "dave", "davepw");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error.kind, ErrorKind::Auth);
  ASSERT_TRUE(submit(server, message_of(1000), "dave", "newpw").ok());
  const auto records = server.connection_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].user, "dave");
  EXPECT_EQ(records[1].auth_refusals, 1);
  EXPECT_EQ(records[2].auth_refusals, 0);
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
