#pragma once
// The IMAP client: one connection; each command is read up to its tagged completion before
// the call returns. The one exception is uid_fetch_each, which sends several UID FETCHes at
// once (pipelined) and reads their completions in order.
//
// Every text from outside the program (mailbox names, login name, password, search strings)
// goes out through imap_quote, which refuses CR, LF and NUL; such a refusal is a
// RefusedArgument error and nothing of the command is sent. A text with 8-bit bytes goes out
// as a literal: synchronising (the client waits for the server's "+") unless the server
// offered LITERAL+ in its greeting or CAPABILITY reply.
//
// Untagged responses that arrive during a command but do not answer it (EXISTS, EXPUNGE,
// unsolicited FETCH flag updates, ...) are read and dropped: a FETCH answer holds only
// messages of the set that was asked for. FETCH responses for one message are merged.
//
// A reply that cannot be read fails the command (Parse) once its tagged completion has been
// read, so the connection stays usable. When the framing itself is lost (a line or literal
// over the limits, a broken socket, the server gone) the connection is closed, and every
// later command fails at once with an Io error. Every byte of a response counts toward its
// limit, and the text outside literals toward the line limit as well, so a server can make
// the client hold no more than that. A tagged completion of the current command that cannot
// be read fails the command at once.
//
// Every command has an overall deadline from sending to its tagged completion (see
// ImapLimits): past it the read fails with TimedOut and the connection is closed, however
// the server keeps trickling untagged lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_error.h"
#include "imap/imap_parser.h"
#include "imap/imap_response.h"
#include "imap/imap_sequence_set.h"
#include "net/tls_stream.h"
#include "util/spool_file.h"

namespace ormel {

struct ImapLimits {
  size_t max_line = size_t{8} << 20;        // one line of a response
  size_t max_literal = size_t{128} << 20;   // one literal
  size_t max_response = size_t{160} << 20;  // a whole response, literals included
  // Longest wait for a command's tagged completion: commands that carry no mail data
  // (LOGIN, SELECT, LIST, NOOP, ...) and the greeting; and those that carry mail or work
  // on many messages (FETCH, SEARCH, APPEND, STORE, COPY, MOVE, EXPUNGE, run()).
  std::chrono::milliseconds short_deadline{60000};
  std::chrono::milliseconds long_deadline{180000};
};

// A literal is read in pieces of this size: a connection lost in its middle tells how many
// whole pieces had come (ImapError::literal_received).
inline constexpr size_t LITERAL_PIECE = size_t{64} << 10;

// The status of a mailbox as the reply to SELECT tells it.
struct MailboxStatus {
  uint32_t exists = 0;                  // * n EXISTS
  uint32_t recent = 0;                  // * n RECENT
  std::optional<uint32_t> unseen;       // [UNSEEN n]
  std::optional<uint32_t> uid_next;     // [UIDNEXT n]
  std::optional<uint32_t> uid_validity; // [UIDVALIDITY n]
  std::vector<std::string> flags;            // * FLAGS (...)
  std::vector<std::string> permanent_flags;  // [PERMANENTFLAGS (...)]
};

// One search key: a keyword or set written as it is (OR, FROM, UID, 1:99), or a string that
// goes out quoted.
struct SearchKey {
  bool quoted = false;
  std::string text;
  static SearchKey atom(std::string text) { return {false, std::move(text)}; }
  static SearchKey string(std::string text) { return {true, std::move(text)}; }
};

// [APPENDUID uidvalidity uid] of a successful APPEND, when the server gave it (UIDPLUS).
struct AppendResult {
  std::optional<uint32_t> uid_validity;
  std::optional<uint32_t> uid;
};

class ImapClient {
 public:
  explicit ImapClient(TlsStream stream, ImapLimits limits = {});
  ImapClient(ImapClient&&) noexcept = default;
  ImapClient& operator=(ImapClient&&) noexcept = default;

  TlsStream& stream() { return stream_; }

  // Reads the server's greeting (one response). A greeting of BYE (the server will not take
  // the connection) fails it as a lost connection carrying that BYE; any other is taken.
  ImapStatus read_greeting();
  // STARTTLS, requiring OK. The TLS handshake is the caller's next step, after checking that
  // stream().buffered() is 0.
  ImapStatus starttls();
  ImapStatus login(std::string_view user, std::string_view password);
  // The same, sent before the greeting has arrived: greeting and completion are read in turn
  // (one round trip less on a fresh TLS connection). A greeting that cannot be read fails it
  // with the greeting's error; `greeting_failed` tells which of the two failed.
  ImapStatus greeting_and_login(std::string_view user, std::string_view password,
                                bool& greeting_failed);
  // The capabilities of the LOGIN completion's [CAPABILITY ...] code, when the server sent
  // them (spelled as the server spelled them); none otherwise.
  const std::optional<std::vector<std::string>>& login_capabilities() const {
    return login_capabilities_;
  }
  // The atoms of the CAPABILITY reply, spelled as the server spelled them.
  ImapResult<std::vector<std::string>> capability();
  ImapStatus noop();
  // LOGOUT; a server that says BYE and closes without a tagged OK is fine. The connection is
  // closed afterwards in every case.
  ImapStatus logout();

  ImapResult<MailboxStatus> select(std::string_view mailbox);
  // SELECT of each mailbox, sent together (one round trip); each answer as select() gives
  // it. Afterwards the last mailbox is selected when its SELECT succeeded, else none is.
  std::vector<ImapResult<MailboxStatus>> select_each(const std::vector<std::string>& mailboxes);
  // LIST "reference" pattern; the pattern goes out as an atom when it is one ("*", "%"),
  // else quoted.
  ImapResult<std::vector<MailboxListEntry>> list(std::string_view reference,
                                                 std::string_view pattern);
  // LIST and SELECT sent together (one round trip); each answer as list() and select()
  // give them.
  struct ListAndSelect {
    ImapResult<std::vector<MailboxListEntry>> list;
    ImapResult<MailboxStatus> select;
  };
  ListAndSelect list_then_select(std::string_view reference, std::string_view pattern,
                                 std::string_view mailbox);
  ImapStatus create(std::string_view mailbox);  // NO [ALREADYEXISTS]: error.already_exists()
  ImapStatus subscribe(std::string_view mailbox);

  // FETCH set items / UID FETCH set items. `items` is the program's own item list, e.g.
  // "(UID FLAGS)". Only messages of the set are returned (for UID FETCH: with a UID of the
  // set), in the order the server first named them.
  ImapResult<std::vector<FetchItem>> fetch(const SequenceSet& messages, std::string_view items);
  ImapResult<std::vector<FetchItem>> uid_fetch(const SequenceSet& uids, std::string_view items);
  // One UID FETCH per set, sent without waiting for the answers before (at most
  // MAX_IN_FLIGHT outstanding); each command's answer goes to `on_answer` (index of the set,
  // the answer as uid_fetch gives it) in the order of the sets, as soon as its tagged
  // completion is in. A FETCH response goes to the command whose set holds its UID, so the
  // sets should not overlap. `on_answer` returns false to stop: no further command is sent,
  // and the completions still outstanding are read and dropped, so the connection stays in
  // step for the next command (unless it is broken). A connection lost while a command was
  // answered fails the first one not completed, with what had come of the answers to it and
  // to those after it (fetched_before).
  static constexpr size_t MAX_IN_FLIGHT = 16;
  using FetchAnswer = std::function<bool(size_t, ImapResult<std::vector<FetchItem>>)>;
  void uid_fetch_each(const std::vector<SequenceSet>& sets, std::string_view items,
                      const FetchAnswer& on_answer);
  // UID SEARCH [CHARSET UTF-8] keys...; the UIDs in the server's order.
  ImapResult<std::vector<uint32_t>> uid_search(const std::vector<SearchKey>& keys,
                                               bool charset_utf8 = false);
  // UID STORE set argument, e.g. "+FLAGS (\\Deleted)"; the FETCH replies are dropped.
  ImapStatus uid_store(const SequenceSet& uids, std::string_view argument);
  ImapStatus uid_move(const SequenceSet& uids, std::string_view mailbox);
  ImapStatus uid_copy(const SequenceSet& uids, std::string_view mailbox);
  ImapStatus uid_expunge(const SequenceSet& uids);
  ImapStatus expunge();
  // APPEND mailbox (flags) {n} with the message as a synchronising literal.
  ImapResult<AppendResult> append(std::string_view mailbox, const std::vector<std::string>& flags,
                                  std::string_view message);
  // The same with the message read from a spool file piece by piece, never whole in memory.
  // A spool that cannot be read fails with Append and closes the connection (the literal's
  // announced length can no longer be kept).
  ImapResult<AppendResult> append(std::string_view mailbox, const std::vector<std::string>& flags,
                                  const SpoolFile& message);

  // Sends `command` (without tag and line end) and reads to its tagged completion, handing
  // every untagged response but BYE to `on_untagged`. OK → the tagged status; NO, BAD,
  // failures → the error. For commands this class has no method for.
  ImapResult<StatusResponse> run(std::string_view command,
                                 const std::function<void(Response&)>& on_untagged = {});

 private:
  // Writes the bytes of a command's literal once the server asked for them (the line end
  // after them is the caller's).
  using LiteralWriter = std::function<ImapStatus()>;
  ImapResult<AppendResult> append_literal(std::string_view mailbox,
                                          const std::vector<std::string>& flags, uint64_t size,
                                          const LiteralWriter& write_message);
  ImapResult<StatusResponse> send_and_wait(std::string_view command,
                                           const std::function<void(Response&)>& on_untagged,
                                           const LiteralWriter* literal = nullptr);
  ImapResult<StatusResponse> send_parts(const std::string& tag, std::string_view command,
                                        const std::function<void(Response&)>& on_untagged,
                                        const LiteralWriter* literal);
  // With `continued`, a continuation request ends the wait (*continued set, empty status).
  ImapResult<StatusResponse> wait_tagged(const std::string& tag,
                                         const std::function<void(Response&)>& on_untagged,
                                         const LiteralWriter* literal,
                                         bool* continued = nullptr);
  std::optional<std::string> quote(std::string_view text) const;
  // One response as read off the wire: its text, with each literal's "{n}" announcement but
  // without its bytes, which are kept apart in order.
  struct Frame {
    std::string text;
    std::vector<std::string> literals;
  };
  ImapResult<Frame> read_frame();
  // Commands sent as one write, their answers read in turn: the server answers pipelined
  // commands in order, so the untagged responses before a command's completion are its
  // own. A command text holding a literal makes them go one at a time instead. A lost
  // connection fails the command in front and every one behind it.
  struct Pipelined {
    std::string command;
    std::function<void(Response&)> on_untagged;
  };
  std::vector<ImapResult<StatusResponse>> run_pipelined(const std::vector<Pipelined>& commands);
  // "LIST reference pattern" as list() sends it; none when either cannot be quoted.
  std::optional<std::string> list_command(std::string_view reference,
                                          std::string_view pattern) const;
  ImapResult<std::vector<FetchItem>> fetch_filtered(std::string_view command,
                                                    const SequenceSet& set, bool by_uid);
  ImapError lose_connection(ImapError e);
  void take_login_capabilities(const StatusResponse& completion);
  ImapResult<std::string> send_login(std::string_view user, std::string_view password);
  std::string next_tag();

  TlsStream stream_;
  ImapLimits limits_;
  ParserLimits parser_limits_;
  uint32_t tag_counter_ = 0;
  bool literal_plus_ = false;  // the server offered LITERAL+
  std::optional<std::vector<std::string>> login_capabilities_;
  bool broken_ = false;  // framing lost or socket failed: no further commands
};

}  // namespace ormel
