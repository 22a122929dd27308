// send_email's queueing and the three outbox commands on a real SQLite file, no servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/outgoing.h"
#include "outbox/outbox.h"
#include "state/app_state.h"
#include "support/state_fixture.h"

namespace ormel {
namespace {

const std::string ANNA = "anna@example.test";

class OutboxCommands : public ::testing::Test {
 protected:
  OutboxCommands() { f.add_account(test::imap_account(ANNA, "localhost", 993), "pw"); }

  Compose compose(const std::string& subject = "Hej") {
    Compose c;
    c.account = ANNA;
    c.to = "Bo <bo@example.test>";
    c.subject = subject;
    c.body = "Hej!";
    return c;
  }

  // A row of the given status straight into the table.
  void insert_row(int64_t id, const std::string& account, const std::string& status,
                  const std::string& compose_json = "", const std::string& error = "",
                  int64_t send_after = 0) {
    std::lock_guard lock(f.app().db_mutex);
    auto st = f.app().db.prepare(
        "INSERT INTO outbox(id, account, raw, env_from, env_to, compose_json, subject, "
        "send_after, status, error) VALUES(?1,?2,'x','a@b.c','d@e.f',?3,?4,?5,?6,?7)");
    ASSERT_TRUE(st.ok());
    st->bind(1, id).bind(2, account).bind(3, compose_json).bind(4, "Ämne " + std::to_string(id))
        .bind(5, send_after).bind(6, status).bind(7, error);
    ASSERT_TRUE(st->run().ok());
  }

  int64_t rows() { return f.query_int("SELECT COUNT(*) FROM outbox"); }

  test::AppStateFixture f;
};

TEST_F(OutboxCommands, SendEmailQueuesTheBuiltMessageForFiveSeconds) {
  auto first = send_email(f.app(), compose());
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = send_email(f.app(), compose());
  ASSERT_TRUE(second.ok());
  EXPECT_GT(*second, *first);
  EXPECT_EQ(f.events->payloads("outbox"), (std::vector<std::string>{"null", "null"}));
  auto rows = f.query_rows("SELECT status, error, send_after, env_from, compose_json FROM outbox WHERE id=?1",
                           {std::to_string(*first)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "queued");
  EXPECT_EQ(rows[0][1], "");
  EXPECT_EQ(rows[0][2], std::to_string(f.clock->now() + 5));
  EXPECT_EQ(rows[0][3], ANNA);
  EXPECT_EQ(rows[0][4], serialize_compose(compose()));

  // Ids are never reused, also after rows went.
  f.exec("DELETE FROM outbox");
  auto third = send_email(f.app(), compose());
  ASSERT_TRUE(third.ok());
  EXPECT_GT(*third, *second);

  // A clock before 1970 counts as 0: due at once after the window.
  f.clock->set(-1000);
  auto early = send_email(f.app(), compose());
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(f.query_int("SELECT send_after FROM outbox WHERE id=?1", {std::to_string(*early)}), 5);
}

TEST_F(OutboxCommands, SendEmailThatCannotBeBuiltLeavesNoTrace) {
  Compose no_recipient = compose();
  no_recipient.to = "  ";
  Compose missing_file = compose();
  missing_file.attachments = {(f.dir.path() / "finns-inte.pdf").string()};
  auto r = send_email(f.app(), no_recipient);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::input(NO_RECIPIENT_MESSAGE));
  auto unreadable = send_email(f.app(), missing_file);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, ErrorKind::Input) << unreadable.error().message;
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(f.events->count("outbox"), 0u);
}

TEST_F(OutboxCommands, ListShowsEveryRowOfEveryAccount) {
  auto empty = outbox_list(f.app());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(dump_compact(outbox_items_json(*empty)), "[]");

  insert_row(7, ANNA, "sending");
  insert_row(3, "bo@example.test", "error", "", "Fel.", NEVER);
  auto listed = outbox_list(f.app());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(dump_compact(outbox_items_json(*listed)),
            R"([{"id":3,"account":"bo@example.test","subject":"Ämne 3","status":"error","error":"Fel.","send_after":9223372036854775807},)"
            R"({"id":7,"account":"anna@example.test","subject":"Ämne 7","status":"sending","error":"","send_after":0}])");
  EXPECT_EQ(f.events->count("outbox"), 0u);
}

TEST_F(OutboxCommands, CancelTakesBackEveryRowButOneBeingSent) {
  const std::string json = serialize_compose(compose("Tillbaka"));
  const std::vector<std::string> takeable = {"queued", "waiting", "password", "error"};
  int64_t id = 1;
  for (const auto& status : takeable) {
    SCOPED_TRACE(status);
    insert_row(id, ANNA, status, json);
    f.events->clear();
    auto taken = cancel_send(f.app(), id);
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(*taken);
    EXPECT_EQ(**taken, compose("Tillbaka"));
    EXPECT_EQ(rows(), 0);
    // Again: nothing left, still an event.
    auto again = cancel_send(f.app(), id);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(f.events->count("outbox"), 2u);
    ++id;
  }

  insert_row(50, ANNA, "sending", json);
  f.events->clear();
  auto refused = cancel_send(f.app(), 50);
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(*refused);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(f.events->count("outbox"), 1u);

  // A Compose that cannot be given back: the answer is null and the message stays, so it is
  // not lost while the page believes it is on its way.
  insert_row(51, ANNA, "error", "");
  auto unreadable = cancel_send(f.app(), 51);
  ASSERT_TRUE(unreadable.ok());
  EXPECT_FALSE(*unreadable);
  EXPECT_EQ(f.query_int("SELECT COUNT(*) FROM outbox WHERE id=51"), 1);
}

TEST_F(OutboxCommands, RetryMakesAnyRowDueAtOnce) {
  insert_row(4, ANNA, "password", "", "Lösenordet.", NEVER);
  ASSERT_TRUE(retry_send(f.app(), 4).ok());
  EXPECT_EQ(f.query_rows("SELECT status, error, send_after FROM outbox WHERE id=4"),
            (std::vector<std::vector<std::string>>{{"queued", "", "0"}}));
  ASSERT_TRUE(retry_send(f.app(), 99).ok());  // unknown: no error
  EXPECT_EQ(f.events->count("outbox"), 2u);
}

}  // namespace
}  // namespace ormel
