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

std::optional<std::string> SendingTest::row_raw(int64_t id) {
  std::lock_guard lock(app().db_mutex);
  auto st = app().db.prepare("SELECT raw FROM outbox WHERE id=?1");
  if (!st) throw std::runtime_error(st.error().message);
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto blob = st->column_blob(0);
  return std::string(blob.begin(), blob.end());
}

std::optional<std::vector<std::string>> SendingTest::row_state(int64_t id) {
  auto rows = f->query_rows("SELECT status, error, send_after FROM outbox WHERE id=?1",
                            {std::to_string(id)});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

int64_t SendingTest::count(const std::string& sql, const std::vector<std::string>& params) {
  return f->query_int(sql, params);
}

std::vector<std::string> SendingTest::event_names() {
  std::vector<std::string> names;
  for (const auto& e : f->events->events()) names.push_back(e.name);
  return names;
}

}  // namespace ormel::test
