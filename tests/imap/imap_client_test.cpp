// The IMAP client against scripted server conversations: what goes on the wire, and what of
// the server's replies reaches the caller.
#include "imap/imap_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/tls_stream.h"
#include "support/scripted_server.h"

namespace ormel {
namespace {

// The client's end of a connection to the scripted server.
TlsStream connect_to(const test::ScriptedServer& server) {
  // Every test reaches the scripted server over TLS on the loopback address, at the port the
  // server object reports, so the server must be built before the client connects.
  auto stream = TlsStream::connect("127.0.0.1", server.port());
  // A failed connect throws instead of handing back a stream, so the test that called it fails at
  // once rather than driving a client over no connection.
  if (!stream.ok()) throw std::runtime_error("cannot reach the scripted server");
  return std::move(stream).value();
}

// The lines the client sent after the script's first `scripted` ones, until it closed.
std::string sent_beyond(const test::ScriptedServer& server, size_t scripted) {
  // received_lines holds every line the client sent, including those the script's C: lines
  // matched. Skipping the first `scripted` leaves only what went beyond them; when `scripted` is
  // not below the count, the loop does not run and the result is empty.
  const auto lines = server.received_lines();
  std::string out;
  for (size_t i = scripted; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

std::vector<uint32_t> uids_of(const std::vector<FetchItem>& items) {
  std::vector<uint32_t> out;
  // An item without a UID becomes 0, so a stray item still shows up in an expected list; items
  // with UID 12 and with none give {12, 0}.
  for (const FetchItem& f : items) out.push_back(f.uid.value_or(0));
  return out;
}

// UID 99 (another message), sequence 4 (no UID) and the EXPUNGE must stay out of the result, and
// the two responses for sequence 5 must become one item for UID 12.
TEST(ImapClient, UidFetchReturnsOnlyTheUidsAskedForAndMergesSplitResponses) {
  test::ScriptedServer server(R"(
    C: A1 UID FETCH 12,7 (UID FLAGS BODY.PEEK[])
    # A flag change of another message, announced while the command runs.
    S: * 3 FETCH (UID 99 FLAGS (\Seen))
    S: * 4 FETCH (FLAGS (\Deleted))
    S: * 5 FETCH (UID 12 FLAGS ())
    SEND_RAW * 5 FETCH (BODY[] {5}\r\nhello)\r\n
    S: * 2 FETCH (UID 7 FLAGS (\Answered) BODY[] NIL)
    S: * 9 EXPUNGE
    S: A1 OK Fetch completed
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    auto r = client.uid_fetch(SequenceSet::of({12, 7}), "(UID FLAGS BODY.PEEK[])");
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Exactly two items come back, UIDs 12 and 7; the FLAGS line and the later BODY[] literal for
    // sequence 5 were joined into the first.
    ASSERT_EQ(uids_of(*r), (std::vector<uint32_t>{12, 7}));
    ASSERT_NE((*r)[0].full_message(), nullptr);
    EXPECT_EQ(*(*r)[0].full_message(), "hello");
    // BODY[] NIL leaves no message at all, so full_message is null rather than an empty string.
    EXPECT_EQ((*r)[1].full_message(), nullptr);
    EXPECT_TRUE((*r)[1].has_flag("\\Answered"));
  }
  // completed() is asked after the client's block has ended, because the client's destruction
  // closes the connection and the script's EXPECT_CLOSED waits for that close.
  EXPECT_TRUE(server.completed());
}

TEST(ImapClient, ExpungeDuringUidFetchRenumbersTheMessagesAfterIt) {
  test::ScriptedServer server(R"(
    C: A1 UID FETCH 12,14 (UID FLAGS BODY.PEEK[])
    S: * 5 FETCH (UID 12 FLAGS ())
    S: * 6 FETCH (UID 14 FLAGS (\Seen))
    S: * 3 EXPUNGE
    # Message 6 is now 5, message 5 is now 4.
    SEND_RAW * 5 FETCH (BODY[] {8}\r\nfourteen)\r\n
    SEND_RAW * 4 FETCH (BODY[] {6}\r\ntwelve)\r\n
    S: A1 OK done
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    auto r = client.uid_fetch(SequenceSet::of({12, 14}), "(UID FLAGS BODY.PEEK[])");
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(uids_of(*r), (std::vector<uint32_t>{12, 14}));
    ASSERT_NE((*r)[0].full_message(), nullptr);
    // "twelve" on UID 12 shows that after "* 3 EXPUNGE" the number 4 was mapped back to the
    // message first seen as 5; without renumbering, "fourteen", sent for number 5, would land on
    // UID 12.
    EXPECT_EQ(*(*r)[0].full_message(), "twelve");
    ASSERT_NE((*r)[1].full_message(), nullptr);
    EXPECT_EQ(*(*r)[1].full_message(), "fourteen");
    EXPECT_TRUE((*r)[1].has_flag("\\Seen"));
  }
  EXPECT_TRUE(server.completed());
}

TEST(ImapClient, SequenceFetchReturnsOnlyMessagesOfTheRange) {
  test::ScriptedServer server(R"(
    C: A1 FETCH 2:3 (UID FLAGS)
    S: * 1 FETCH (FLAGS (\Seen))
    S: * 2 FETCH (UID 20 FLAGS (\Seen))
    S: * 3 FETCH (UID 30 FLAGS ())
    S: * 4 FETCH (UID 40 FLAGS ())
    S: A1 OK done
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    auto r = client.fetch(SequenceSet::range(2, 3), "(UID FLAGS)");
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Sequences 1 and 4 lie outside 2:3 and are dropped even though the server sent them; sequence
    // 1 would also have shown as UID 0.
    EXPECT_EQ(uids_of(*r), (std::vector<uint32_t>{20, 30}));
  }
  EXPECT_TRUE(server.completed());
}

TEST(ImapClient, SelectReadsTheMailboxStatus) {
  test::ScriptedServer server(R"(
    C: A1 SELECT "Sent \"old\""
    S: * FLAGS (\Answered \Flagged \Deleted \Seen \Draft)
    S: * OK [PERMANENTFLAGS (\Deleted \Seen \*)] Limited
    S: * 172 EXISTS
    S: * 1 RECENT
    S: * OK [UNSEEN 12] Message 12 is first unseen
    S: * OK [UIDVALIDITY 3857529045] UIDs valid
    S: * OK [UIDNEXT 4392] Predicted next UID
    S: A1 OK [READ-WRITE] SELECT completed
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    // The inner quotes of the name must go out escaped inside one quoted string, exactly as the
    // script's C: line demands.
    auto r = client.select("Sent \"old\"");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->exists, 172u);
    EXPECT_EQ(r->recent, 1u);
    EXPECT_EQ(r->unseen, 12u);
    EXPECT_EQ(r->uid_validity, 3857529045u);
    EXPECT_EQ(r->uid_next, 4392u);
    EXPECT_EQ(r->flags.size(), 5u);
    // The bracketed PERMANENTFLAGS code is kept name by name, "\\*" included, while flags counts
    // the five names of the untagged FLAGS line.
    EXPECT_EQ(r->permanent_flags, (std::vector<std::string>{"\\Deleted", "\\Seen", "\\*"}));
  }
  EXPECT_TRUE(server.completed());
}

// Pipelined SELECTs: all go out before any answer (the script reads the three commands
// first); each answer is its own, a refused one fails alone, a lost connection fails the
// command in front and every one behind it.
TEST(ImapClient, SelectEachSendsTogetherAndAnswersEachInTurn) {
  // The shared opening: the three SELECTs as the client must send them back to back, followed by
  // the complete answer to the first.
  const std::string commands = R"(
    C: A1 SELECT "Sent"
    C: A2 SELECT "Drafts"
    C: A3 SELECT "Trash"
    S: * 4 EXISTS
    S: * OK [UIDVALIDITY 7] ok
    S: A1 OK [READ-WRITE] done
  )";
  {
    // Here A2 is refused while A3 succeeds; the EXISTS and UIDVALIDITY lines after A2's NO belong
    // to A3, so r[2] must read 0 and 9.
    test::ScriptedServer server(commands + R"(
      S: A2 NO [NONEXISTENT] no such mailbox
      S: * 0 EXISTS
      S: * OK [UIDVALIDITY 9] ok
      S: A3 OK [READ-WRITE] done
      C: A4 NOOP
      S: A4 OK fine
      EXPECT_CLOSED
    )");
    ImapClient client(connect_to(server));
    auto r = client.select_each({"Sent", "Drafts", "Trash"});
    ASSERT_EQ(r.size(), 3u);
    ASSERT_TRUE(r[0].ok());
    EXPECT_EQ(r[0]->exists, 4u);
    EXPECT_EQ(r[0]->uid_validity, 7u);
    ASSERT_FALSE(r[1].ok());
    EXPECT_TRUE(r[1].error().has_code("NONEXISTENT"));
    ASSERT_TRUE(r[2].ok());
    EXPECT_EQ(r[2]->exists, 0u);
    EXPECT_EQ(r[2]->uid_validity, 9u);
    // A4 answering shows that the tags stayed in step after the three pipelined commands.
    EXPECT_TRUE(client.noop().ok());  // in step
    // The client is still alive at this point, so its stream is closed by hand; otherwise
    // EXPECT_CLOSED could not be met before completed() is asked.
    client.stream().close();
    EXPECT_TRUE(server.completed());
  }
  {
    // The server drops right after answering A1, so A2 and A3 never get an answer and both must
    // fail as lost.
    test::ScriptedServer server(commands + "DROP\n");
    ImapClient client(connect_to(server));
    auto r = client.select_each({"Sent", "Drafts", "Trash"});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0].ok());
    for (size_t i : {1, 2}) {
      ASSERT_FALSE(r[i].ok());
      EXPECT_EQ(r[i].error().kind, ImapErrorKind::ConnectionLost) << i;
    }
    // The loss is permanent: the next command fails too and sends nothing the script would have to
    // match.
    EXPECT_FALSE(client.noop().ok());
    EXPECT_TRUE(server.completed());
  }
}

TEST(ImapClient, ListThenSelectSendsBothTogether) {
  test::ScriptedServer server(R"(
    C: A1 LIST "" *
    C: A2 SELECT "INBOX"
    S: * LIST (\HasNoChildren) "/" INBOX
    S: * LIST (\HasNoChildren \Sent) "/" Skickat
    S: A1 OK done
    S: * 12 EXISTS
    S: * OK [UIDVALIDITY 3] ok
    S: A2 OK [READ-WRITE] done
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    // Both commands must be written before any reply is read, as the script's two C: lines ahead
    // of the first S: line require; the untagged LIST lines go to the list, EXISTS and UIDVALIDITY
    // to the select.
    auto both = client.list_then_select("", "*", "INBOX");
    ASSERT_TRUE(both.list.ok());
    ASSERT_EQ(both.list->size(), 2u);
    EXPECT_EQ((*both.list)[1].name, "Skickat");
    ASSERT_TRUE(both.select.ok());
    EXPECT_EQ(both.select->exists, 12u);
    EXPECT_EQ(both.select->uid_validity, 3u);
  }
  EXPECT_TRUE(server.completed());
}

TEST(ImapClient, TextsWithLineBreaksAreRefusedAndNothingIsSent) {
  // The script expects only the close, so any byte the client wrote would show in received() at
  // the end.
  test::ScriptedServer server("EXPECT_CLOSED");
  {
    ImapClient client(connect_to(server));
    std::vector<ImapError> errors;
    auto keep = [&](auto&& result) {
      ASSERT_FALSE(result.ok());
      errors.push_back(result.error());
    };
    keep(client.login("alice", "secret\r\nA2 DELETE INBOX"));
    keep(client.login("alice\n", "secret"));
    keep(client.select("INBOX\r\nA3 EXPUNGE"));
    // The explicit length 8 keeps the NUL in the middle of the name; a plain C string would stop
    // at it.
    keep(client.create(std::string("Bad\0name", 8)));
    keep(client.subscribe("x\ry"));
    keep(client.uid_move(SequenceSet::of({1}), "Trash\r\n"));
    keep(client.uid_copy(SequenceSet::of({1}), "Trash\n"));
    keep(client.list("\r\n", "*"));
    keep(client.uid_search({SearchKey::atom("FROM"), SearchKey::string("x\r\nA4 LOGOUT")}));
    // An atom holding a space and quotes is refused as well, so the rule covers more than line
    // breaks.
    keep(client.uid_search({SearchKey::atom("FROM \"x\"")}));
    keep(client.uid_store(SequenceSet::of({1}), "+FLAGS (\\Seen)\r\nA5 EXPUNGE"));
    keep(client.uid_fetch(SequenceSet::of({1}), "(UID)\r\nA6 LOGOUT"));
    keep(client.append("Drafts\r\n", {}, "msg"));
    keep(client.append("Drafts", {"\\Seen)\r\n"}, "msg"));
    for (const ImapError& e : errors) EXPECT_EQ(e.kind, ImapErrorKind::RefusedArgument);
  }
  EXPECT_TRUE(server.completed());
  // Fourteen refusals and an empty wire: each check ran before anything was written.
  EXPECT_EQ(server.received(), "");
}

TEST(ImapClient, CommandsOnTheWire) {
  test::ScriptedServer server(R"(
    C: A1 LOGIN "al\"ice" "p\\w d"
    S: A1 OK [CAPABILITY IMAP4rev1 MOVE] Logged in
    # 8-bit text goes out as literals, each after the server's go-ahead.
    C: A2 UID SEARCH CHARSET UTF-8 OR TO {4}
    S: + go ahead
    C: Åsa SUBJECT {4}
    S: + go ahead
    C: Åsa
    S: * SEARCH 4 9
    S: * 3 FETCH (FLAGS (\Seen))
    S: * SEARCH 12
    S: A2 OK Search completed
    C: A3 UID SEARCH UID 1:41
    S: * SEARCH
    S: A3 OK done
    C: A4 UID STORE 5 +FLAGS (\Deleted)
    S: * 2 FETCH (UID 5 FLAGS (\Deleted))
    S: A4 OK Store completed
    C: A5 UID MOVE 5,6 "Mapp \"x\""
    S: * OK [COPYUID 1 5:6 10:11] Moved
    S: * 2 EXPUNGE
    S: A5 OK Move completed
    C: A6 UID COPY 7 "Trash"
    S: A6 OK Copy completed
    C: A7 UID EXPUNGE 7
    S: A7 OK Expunge completed
    C: A8 EXPUNGE
    S: A8 OK Expunge completed
    C: A9 LIST "" *
    S: * LIST (\HasNoChildren) "/" INBOX
    SEND_RAW * LIST (\\HasNoChildren \\Sent) "/" {10}\r\nSent Items\r\n
    S: * 3 EXISTS
    S: A9 OK List completed
    C: A10 CREATE "Drafts"
    S: A10 NO [ALREADYEXISTS] Mailbox already exists
    C: A11 SUBSCRIBE "Drafts"
    S: A11 OK Subscribe completed
    C: A12 CAPABILITY
    S: * CAPABILITY IMAP4rev1 move UIDPLUS
    S: A12 OK done
    C: A13 NOOP
    S: A13 OK done
    C: A14 LOGOUT
    S: * BYE Logging out
    S: A14 OK Logout completed
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    // On the wire the quote in the user name and the backslash in the password are escaped, giving
    // "al\"ice" and "p\\w d".
    ASSERT_TRUE(client.login("al\"ice", "p\\w d").ok());
    // With the second argument true the command carries CHARSET UTF-8, and each non-ASCII string
    // goes as a literal after a + reply; {4} because Å takes two bytes in UTF-8.
    auto found = client.uid_search(
        {SearchKey::atom("OR"), SearchKey::atom("TO"), SearchKey::string("Åsa"),
         SearchKey::atom("SUBJECT"), SearchKey::string("Åsa")},
        true);
    ASSERT_TRUE(found.ok());
    // The two untagged SEARCH responses are joined in order, 4 9 then 12, and the FETCH arriving
    // between them is not taken as a result.
    EXPECT_EQ(*found, (std::vector<uint32_t>{4, 9, 12}));
    auto none = client.uid_search({SearchKey::atom("UID"), SearchKey::atom("1:41")});
    ASSERT_TRUE(none.ok());
    // A bare "* SEARCH" yields an empty list, not an error.
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(client.uid_store(SequenceSet::of({5}), "+FLAGS (\\Deleted)").ok());
    EXPECT_TRUE(client.uid_move(SequenceSet::of({5, 6}), "Mapp \"x\"").ok());
    EXPECT_TRUE(client.uid_copy(SequenceSet::of({7}), "Trash").ok());
    EXPECT_TRUE(client.uid_expunge(SequenceSet::of({7})).ok());
    EXPECT_TRUE(client.expunge().ok());
    auto listed = client.list("", "*");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 2u);
    // The name sent as literal {10} reads back as the ten bytes "Sent Items", and the EXISTS
    // inside the LIST answer is not counted as a mailbox.
    EXPECT_EQ((*listed)[1].name, "Sent Items");
    EXPECT_EQ((*listed)[1].attributes,
              (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
    auto created = client.create("Drafts");
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind, ImapErrorKind::No);
    EXPECT_TRUE(created.error().already_exists());
    // The error text is the tagged reply without its tag.
    EXPECT_EQ(created.error().text, "NO [ALREADYEXISTS] Mailbox already exists");
    EXPECT_TRUE(client.subscribe("Drafts").ok());
    auto caps = client.capability();
    ASSERT_TRUE(caps.ok());
    // Capability names keep the server's case: "move" stays lower case.
    EXPECT_EQ(*caps, (std::vector<std::string>{"IMAP4rev1", "move", "UIDPLUS"}));
    EXPECT_TRUE(client.noop().ok());
    EXPECT_TRUE(client.logout().ok());
  }
  EXPECT_TRUE(server.completed());
}

TEST(ImapClient, AppendWaitsForTheContinuation) {
  test::ScriptedServer server(R"(
    C: A1 APPEND "Drafts" (\Draft \Seen) {12}
    S: + Ready for literal data
    C: Subject: x
    C:
    S: A1 OK [APPENDUID 38505 3955] APPEND completed
    C: A2 APPEND "Nope" () {1}
    S: A2 NO [TRYCREATE] Mailbox doesn't exist: Nope
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    // The literal length 12 counts "Subject: x" plus CRLF, and the body goes out only after the
    // server's + line.
    auto r = client.append("Drafts", {"\\Draft", "\\Seen"}, "Subject: x\r\n");
    ASSERT_TRUE(r.ok()) << r.error().text;
    // APPENDUID's two numbers are read as the UID validity, then the new message's UID.
    EXPECT_EQ(r->uid_validity, 38505u);
    EXPECT_EQ(r->uid, 3955u);
    auto refused = client.append("Nope", {}, "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ImapErrorKind::No);
    EXPECT_TRUE(refused.error().has_code("TRYCREATE"));
  }
  EXPECT_TRUE(server.completed());
  // The client sent four lines: A1's command, the two lines of its literal and A2's command. A
  // fifth would be the refused body "x", which may go out only after a + that never came.
  EXPECT_EQ(sent_beyond(server, 4), "");  // the refused message was never sent
}

TEST(ImapClient, ByeThenEndOfStreamIsALostConnection) {
  test::ScriptedServer server(R"(
    C: A1 NOOP
    S: * BYE Server shutting down
    DROP
  )");
  ImapClient client(connect_to(server));
  auto r = client.noop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImapErrorKind::ConnectionLost);
  // The BYE text is kept in the error so the server's reason reaches the caller.
  EXPECT_NE(r.error().text.find("Server shutting down"), std::string::npos) << r.error().text;
  ASSERT_TRUE(r.error().net);
  EXPECT_EQ(r.error().net->kind, NetErrorKind::UnexpectedEof);
  // The connection is gone for good: the next command fails at once.
  auto again = client.noop();
  ASSERT_FALSE(again.ok());
  // The second call fails without any exchange, and is reported as Io, a different kind from the
  // loss itself.
  EXPECT_EQ(again.error().kind, ImapErrorKind::Io);
  // The script ends in DROP rather than EXPECT_CLOSED, so the test waits for the server instead of
  // asking completed().
  server.wait();
}

TEST(ImapClient, EndOfStreamInsideALiteralIsALostConnection) {
  test::ScriptedServer server(R"(
    C: A1 UID FETCH 5 (UID BODY.PEEK[])
    SEND_RAW * 1 FETCH (UID 5 BODY[] {100}\r\nonly a part\r\n
    DROP
  )");
  ImapClient client(connect_to(server));
  // The literal announces 100 bytes, but only "only a part" and CRLF arrive before the drop.
  auto r = client.uid_fetch(SequenceSet::of({5}), "(UID BODY.PEEK[])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImapErrorKind::ConnectionLost);
  server.wait();
}

TEST(ImapClient, UnreadableReplyFailsTheCommandButKeepsTheConnection) {
  test::ScriptedServer server(R"(
    C: A1 UID FETCH 5 (UID FLAGS)
    S: * 1 FETCH (UID 99999999999 FLAGS ())
    S: A1 OK done
    C: A2 NOOP
    S: A2 OK done
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    auto r = client.uid_fetch(SequenceSet::of({5}), "(UID FLAGS)");
    ASSERT_FALSE(r.ok());
    // 99999999999 does not fit a 32-bit UID, so the item cannot be read and the command fails with
    // Parse. The line was still read whole, so the NOOP that follows works.
    EXPECT_EQ(r.error().kind, ImapErrorKind::Parse);
    EXPECT_TRUE(client.noop().ok());
  }
  EXPECT_TRUE(server.completed());
}

// With max_line 100 and max_literal 500: "* OK " plus 300 x is a 305-character line, {1000} passes
// the literal limit, and the 23-digit length is refused as well, whatever its size.
TEST(ImapClient, OversizedLinesAndLiteralsCloseTheConnection) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"line", "* OK " + std::string(300, 'x')},
      {"literal", "* 1 FETCH (UID 5 BODY[] {1000}"},
      {"literal length", "* 1 FETCH (UID 5 BODY[] {99999999999999999999999}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedServer server("C: A1 NOOP\nS: " + c.reply + "\nEXPECT_CLOSED");
    ImapLimits limits;
    limits.max_line = 100;
    limits.max_literal = 500;
    ImapClient client(connect_to(server), limits);
    auto r = client.noop();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ImapErrorKind::Parse);
    // An oversized reply also closes the stream, since the bytes left over cannot be read back
    // into step.
    EXPECT_FALSE(client.stream().is_open());
    server.wait();
  }
}

// A tagged reply with an unknown tag (A0) is passed over, and A1's BAD is kept with its code. A +
// reply to a command that sent no literal is a Parse error and closes the connection.
TEST(ImapClient, ContinuationWithoutLiteralAndStaleTags) {
  test::ScriptedServer server(R"(
    C: A1 NOOP
    S: A0 OK a completion of something earlier
    S: A1 BAD [CLIENTBUG] what
    C: A2 NOOP
    S: + send more
    EXPECT_CLOSED
  )");
  ImapClient client(connect_to(server));
  auto bad = client.noop();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ImapErrorKind::Bad);
  EXPECT_EQ(bad.error().text, "BAD [CLIENTBUG] what");
  auto r = client.noop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImapErrorKind::Parse);
  EXPECT_FALSE(client.stream().is_open());
  EXPECT_TRUE(server.completed());
}

}  // namespace
}  // namespace ormel
