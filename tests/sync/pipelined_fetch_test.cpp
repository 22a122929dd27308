// The header chunks go out together (pipelined) and are answered in turn. A chunk that fails
// in the middle of the batch fails the fetch as a lone command would: the chunks answered
// before it stay stored, none after it is stored, and a connection that is still up stays in
// step for the next command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/headers.h"
#include "sync/session.h"
#include "state/app_state.h"
#include "support/scripted_server.h"
#include "store/probe/probe.h"
#include "support/state_fixture.h"

namespace ormel {
namespace pipelined_fetch_test {

const std::string A = "anna@example.test";

// One FETCH response with a header section, as the script's SEND_RAW writes it.
std::string header_response(uint32_t uid) {
  const std::string header = "Subject: Chunk mail " + std::to_string(uid) + "\r\n\r\n";
  std::string escaped;
  for (char c : header) escaped += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  return "SEND_RAW * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS () RFC822.SIZE 30 BODY[HEADER] {" + std::to_string(header.size()) + "}\\r\\n" +
         escaped + ")\\r\\n\n";
}

TEST(PipelinedHeaderFetch, AFailingChunkInTheMiddleFailsTheFetchTheWayALoneCommandWould) {
  struct Case {
    const char* what;
    std::string second_answer;  // script steps after chunk 1's completion
    ErrorKind kind;
    const char* in_message;
  };
  const std::vector<Case> cases = {
      {"NO", "S: A2 NO [SERVERBUG] chunk lost\nS: A3 OK done\nC: A4 NOOP\nS: A4 OK fine\n"
             "EXPECT_CLOSED\n",
       ErrorKind::Other, "NO [SERVERBUG] chunk lost"},
      {"dropped", "DROP\n", ErrorKind::Offline, ""},
  };
  // 120 UIDs: chunks of 50, 50 and 20, newest first.
  std::vector<uint32_t> uids;
  for (uint32_t uid = 120; uid >= 1; --uid) uids.push_back(uid);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::AppStateFixture f;
    // All three commands are read before anything is answered: a client that waited for the
    // first answer would never send the second, and the script would fail.
    std::string script =
        "C~ A1 UID FETCH 120,119,.*,71 \\(UID FLAGS INTERNALDATE RFC822.SIZE "
        "BODY.PEEK\\[HEADER\\]\\)\n"
        "C~ A2 UID FETCH 70,.*,21 .*\n"
        "C~ A3 UID FETCH 20,.*,1 .*\n";
    for (uint32_t uid = 120; uid > 70; --uid) script += header_response(uid);
    script += "S: A1 OK done\n";
    script += c.second_answer;

    test::ScriptedServer server(script);
    {
      auto stream = TlsStream::connect("127.0.0.1", server.port());
      ASSERT_TRUE(stream.ok());
      ImapSession session{ImapClient(std::move(*stream))};
      auto stored = fetch_headers(f.app(), session, A, "inbox", uids, false);
      ASSERT_FALSE(stored.ok());
      EXPECT_EQ(stored.error().kind, c.kind);
      EXPECT_NE(stored.error().message.find(c.in_message), std::string::npos)
          << stored.error().message;
      if (c.kind == ErrorKind::Other) {
        // The third chunk's answer was read and dropped: the next command gets its own.
        EXPECT_TRUE(session.client.noop().ok());
      }
    }
    EXPECT_TRUE(server.completed());
    const auto stored_rows = probe::messages(f.app());
    EXPECT_EQ(stored_rows.size(), 50u) << "the first chunk only";
    EXPECT_EQ(probe::lowest_message_uid(f.app()), 71);
    std::vector<std::string> subjects_of_120;
    for (const auto& m : stored_rows)
      if (m.uid == 120) subjects_of_120.push_back(m.subject);
    EXPECT_EQ(subjects_of_120, std::vector<std::string>{"Chunk mail 120"});
  }
}

}  // namespace pipelined_fetch_test
}  // namespace ormel
