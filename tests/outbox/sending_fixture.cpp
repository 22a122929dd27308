/*
 * Fixture methods that start a real Dovecot, an SMTP server and a test CA, then an AppStateFixture
 * holding alice's account. The helpers queue mail through send_email, move the fixture's fake
 * clock, read outbox rows through the probe and point alice's SMTP at another port.
 */
#include "sending_fixture.h"

#include <mutex>

#include "outbox/outbox.h"
#include "state/app_state.h"

namespace ormel::test {

void SendingTest::SetUp() {
  ORMEL_REQUIRE_TEST_NETNS();
  dovecot = std::make_unique<Dovecot>();
  dovecot->start();
  start_smtp();
  trust = std::make_unique<TrustTestCa>();
  f = std::make_unique<AppStateFixture>();
  f->add_account(imap_account(ALICE, "localhost", Dovecot::kImapsPort, "alice"), "alicepw");
}

void SendingTest::start_smtp(SmtpServerOptions options) {
  // The old server is destroyed before the new one is built, so the two never run at once.
  smtp.reset();
  smtp = std::make_unique<SmtpServer>(std::move(options));
  smtp->start();
}

Compose SendingTest::message(const std::string& subject) const {
  Compose c;
  c.account = ALICE;
  c.to = "Bob <bob@example.test>";
  c.subject = subject;
  c.body = "Hej Bob!\n";
  return c;
}

int64_t SendingTest::queue(const Compose& compose) {
  auto id = send_email(app(), compose);
  if (!id) throw std::runtime_error("send_email: " + id.error().message);
  return *id;
}

int64_t SendingTest::queue_due_to(const std::string& to) {
  Compose c = message();
  c.to = to;
  int64_t id = queue(c);
  // Five seconds on the fake clock end the undo window. Clearing the events leaves only those that
  // follow.
  f->clock->advance(5);
  f->events->clear();
  return id;
}

std::optional<std::string> SendingTest::row_raw(int64_t id) {
  auto row = probe::outbox_row(app(), id);
  if (!row) return std::nullopt;
  return row->raw;
}

std::optional<std::vector<std::string>> SendingTest::row_state(int64_t id) {
  auto row = probe::outbox_row(app(), id);
  if (!row) return std::nullopt;
  // send_after becomes a decimal string so that all three fields compare as strings.
  return std::vector<std::string>{row->status, row->error, std::to_string(row->send_after)};
}

std::vector<std::string> SendingTest::event_names() {
  std::vector<std::string> names;
  for (const auto& e : f->events->events()) names.push_back(e.name);
  return names;
}

void SendingTest::send_via(uint16_t port) {
  // accounts[0] is alice, the only account SetUp adds. The lock keeps readers from seeing host and
  // port half changed.
  std::unique_lock lock(app().accounts_mutex);
  app().accounts[0].smtp_host = "127.0.0.1";
  app().accounts[0].smtp_port = port;
}

}  // namespace ormel::test
