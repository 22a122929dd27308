/*
 * An IMAP client over one TLS stream: each command gets a tag ("A1", "A2" and so on), goes out
 * through send_and_wait or a pipelined batch, and its responses are read frame by frame (a line
 * plus any literals, bounded by the limits) and parsed until its tagged completion. Untagged
 * responses go to a per-command callback that fills the result: mailbox status, list entries,
 * search numbers, or fetch items merged per message by FetchCollector. A read or write failure, an
 * unasked continuation request or a BYE greeting marks the client broken and closes the stream;
 * commands that would then use the stream fail with ENOTCONN instead. literal_plus_ follows the
 * server's latest capability list and is handed to imap_quote by quote. Read deadlines are set per
 * command, short or long by the command's first word, and cleared after it.
 */
#include "imap/imap_client.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <optional>

#include "imap/imap_number.h"
#include "imap/imap_quote.h"
#include "imap/texts.h"

namespace ormel {

namespace {

// A server's text made fit for the user's eyes: control characters dropped, length bounded.
std::string printable(std::string_view text) {
  // Bytes below 0x20 and DEL are dropped and all others kept; after 300 kept bytes "..." is added
  // and the rest is cut, so a 500-byte reason shows as 300 bytes plus the marker.
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out += c;
    if (out.size() >= 300) {
      out += "...";
      break;
    }
  }
  return out;
}

// A lost connection's error with the server's BYE, when it said one before it went.
ImapError with_bye(ImapError e, const std::optional<StatusResponse>& bye) {
  // Without a BYE the error comes back as it was. The BYE's text and code are attached to any
  // error kind, but only a ConnectionLost error has its own text replaced, e.g. "the server closed
  // the connection (BYE [ALERT] shutting down)".
  if (!bye) return e;
  e.bye = bye->text;
  e.bye_code = bye->code;
  if (e.kind == ImapErrorKind::ConnectionLost) {
    const std::string code = bye->code ? "[" + bye->code->name + "] " : "";
    e.text = printable("the server closed the connection (BYE " + code + bye->text + ")");
  }
  return e;
}

// Response-code arguments written back as text: atoms and strings by their text, NIL as "NIL",
// lists in parentheses recursively, so Atom a followed by a list of Atom b and Nil gives "a (b
// NIL)".
std::string args_text(const std::vector<ImapArg>& args) {
  std::string out;
  for (const ImapArg& a : args) {
    if (!out.empty()) out += ' ';
    if (a.type == ImapArg::Type::List) {
      out += '(' + args_text(a.items) + ')';
    } else if (a.type == ImapArg::Type::Nil) {
      out += "NIL";
    } else {
      out += a.text;
    }
  }
  return out;
}

ImapError status_error(const StatusResponse& s) {
  // Only NO becomes ImapErrorKind::No; any other status given here becomes Bad. A NO with code
  // TRYCREATE and text "no such mailbox" reads "NO [TRYCREATE] no such mailbox".
  ImapError e;
  e.kind = s.kind == StatusKind::No ? ImapErrorKind::No : ImapErrorKind::Bad;
  e.code = s.code;
  std::string text = s.kind == StatusKind::No ? "NO" : "BAD";
  if (s.code) {
    text += " [" + s.code->name;
    if (!s.code->args.empty()) text += ' ' + args_text(s.code->args);
    text += ']';
  }
  if (!s.text.empty()) text += ' ' + s.text;
  e.text = printable(text);
  return e;
}

std::optional<uint32_t> code_number(const ResponseCode& code, size_t index = 0) {
  // None when the argument at `index` is missing or is not an atom; otherwise the atom's text as
  // read by parse_imap_number.
  if (code.args.size() <= index || code.args[index].type != ImapArg::Type::Atom) return std::nullopt;
  return parse_imap_number(code.args[index].text);
}

ImapError refused_text() {
  return ImapError::refused(IMAP_UNSENDABLE_TEXT_CAUSE);
}

// A response line that begins with this tag and a space: that command's completion, even
// when the rest of it cannot be read.
bool is_tagged_by(std::string_view frame, std::string_view tag) {
  // The byte after the tag must be a space, so tag "A1" matches "A1 OK done" but not "A10 OK
  // done".
  return frame.size() > tag.size() && frame.compare(0, tag.size(), tag) == 0 &&
         frame[tag.size()] == ' ';
}

bool starts_with_word(std::string_view text, std::string_view word) {
  // Case-insensitive and whole-word: "select INBOX" and "NOOP" start with their words, "SELECTED"
  // does not.
  return text.size() >= word.size() && ascii_iequals(text.substr(0, word.size()), word) &&
         (text.size() == word.size() || text[word.size()] == ' ');
}

// Commands that carry no mail data and touch no more than one mailbox's status get the
// short deadline; everything else may move mail and gets the long one.
bool is_short_command(std::string_view command) {
  // Only the first word counts, so "UID FETCH", "UID MOVE", "APPEND" and "STATUS" all get the long
  // deadline.
  for (const char* word : {"LOGIN", "CAPABILITY", "NOOP", "LOGOUT", "STARTTLS", "SELECT",
                           "EXAMINE", "LIST", "LSUB", "CREATE", "SUBSCRIBE"}) {
    if (starts_with_word(command, word)) return true;
  }
  return false;
}

bool has_capability(const std::vector<ImapArg>& args, std::string_view name) {
  // Only atoms are compared, without regard to case.
  for (const ImapArg& a : args) {
    if (a.type == ImapArg::Type::Atom && ascii_iequals(a.text, name)) return true;
  }
  return false;
}

// The FETCH responses of one command, merged per message (a server may split one message's
// data over several responses).
class FetchCollector {
 public:
  // The set is held by pointer, so it must outlive the collector.
  FetchCollector(const SequenceSet& set, bool by_uid) : set_(&set), by_uid_(by_uid) {}

  // An EXPUNGE (allowed during UID commands): the numbers above it move down.
  void expunged(uint32_t number) {
    // The entry for the expunged number itself is dropped, but its data stays in items_ and is
    // still answered. With {3->0, 5->1}, EXPUNGE 4 leaves {3->0, 4->1}.
    std::map<uint32_t, size_t> moved;
    for (const auto& [seq, index] : index_of_seq_) {
      if (seq < number) moved.emplace(seq, index);
      if (seq > number) moved.emplace(seq - 1, index);
    }
    index_of_seq_.swap(moved);
  }

  // Data for a message this command already holds: merged, true.
  bool merge_same(FetchItem& item) {
    // Looked up by sequence number; when both sides carry different UIDs the number now belongs to
    // another message, so nothing is merged and the caller may take the item as new.
    auto it = index_of_seq_.find(item.seq);
    if (it == index_of_seq_.end()) return false;
    if (item.uid && items_[it->second].uid && *item.uid != *items_[it->second].uid) return false;
    items_[it->second].merge(std::move(item));
    return true;
  }

  bool asked(const FetchItem& item) const {
    // When asking by UID, an item without a UID never counts as asked.
    return by_uid_ ? item.uid && set_->contains(*item.uid) : set_->contains(item.seq);
  }

  // A message of this command's set: taken, true. Anything else (a flag change the server
  // announces meanwhile) is kept by no one, so a server sending such updates without end
  // holds no memory here.
  bool take(FetchItem& item) {
    if (!asked(item)) return false;
    // A later message under the same sequence number replaces the map entry, so further data for
    // that number merges into the newest item.
    index_of_seq_[item.seq] = items_.size();
    items_.push_back(std::move(item));
    return true;
  }

  std::vector<FetchItem> answer() {
    // Items are moved out, so the collector gives its data only once.
    std::vector<FetchItem> out;
    for (FetchItem& item : items_) {
      if (asked(item)) out.push_back(std::move(item));
    }
    return out;
  }

 private:
  const SequenceSet* set_;
  bool by_uid_;
  // Taken messages in arrival order; answer keeps this order.
  std::vector<FetchItem> items_;
  // Current sequence number of each taken message to its index in items_, kept in step by
  // expunged.
  std::map<uint32_t, size_t> index_of_seq_;
};

}  // namespace

ImapClient::ImapClient(TlsStream stream, ImapLimits limits)
    : stream_(std::move(stream)), limits_(limits) {
  // The parser refuses literals above the same bound that read_frame enforces.
  parser_limits_.max_literal = limits_.max_literal;
}

// The counter is raised before use: the first tag is "A1", the next "A2".
std::string ImapClient::next_tag() { return "A" + std::to_string(++tag_counter_); }

ImapError ImapClient::lose_connection(ImapError e) {
  // broken_ makes later commands fail with ENOTCONN without touching the closed stream; the error
  // itself passes through unchanged.
  broken_ = true;
  stream_.close();
  return e;
}

std::optional<std::string> ImapClient::quote(std::string_view text) const {
  // None when imap_quote cannot write the text; callers turn that into a refusal.
  return imap_quote(text, literal_plus_);
}

ImapResult<ImapClient::Frame> ImapClient::read_frame() {
  // One response: its lines joined with CRLF in text, and each announced literal's bytes in
  // literals, in order.
  Frame frame;
  size_t text_bytes = 0;  // of the response's lines, outside its literals
  size_t total = 0;       // of the whole response
  for (;;) {
    // The lines of one response together stay within the line limit: a server sending
    // endless lines that each announce an empty literal is still one response.
    auto line = stream_.read_line(limits_.max_line - text_bytes);
    if (!line.ok()) return lose_connection(ImapError::from_net(line.error()));
    // Each line costs its length plus CRLF: with a max_line of 1000, a first line of 400 bytes
    // leaves 598 for the next. The sum is capped at max_line, so the next read size never wraps
    // below zero.
    text_bytes = std::min(limits_.max_line, text_bytes + line->size() + 2);
    // Checked before the line is added to total; the min keeps the remaining room from wrapping
    // once total has reached max_response.
    if (line->size() + 2 > limits_.max_response - std::min(total, limits_.max_response)) {
      return lose_connection(ImapError::parse(IMAP_TOO_MUCH_DATA_CAUSE));
    }
    bool malformed = false;
    // A line ending in a literal announcement gives its byte count; a line without one ends the
    // response.
    auto n = literal_announcement(*line, malformed);
    frame.text += *line;
    frame.text += "\r\n";
    total += line->size() + 2;
    if (malformed) return lose_connection(ImapError::parse(IMAP_BAD_LITERAL_CAUSE));
    if (!n) return frame;
    // The literal must fit both the per-literal bound and what is left of the response after this
    // line.
    if (*n > limits_.max_literal || *n > limits_.max_response - total) {
      return lose_connection(ImapError::parse(IMAP_TOO_MUCH_DATA_CAUSE));
    }
    // The literal's bytes stay apart from the text: the parser moves them into the response.
    // They come in pieces, so that a connection lost in the middle tells how far it came.
    const size_t size = static_cast<size_t>(*n);
    std::string data;
    data.reserve(size);
    while (data.size() < size) {
      auto piece = stream_.read_exact(std::min(LITERAL_PIECE, size - data.size()));
      if (!piece.ok()) {
        ImapError lost = lose_connection(ImapError::from_net(piece.error()));
        // Only the count of bytes received is kept on the error; the bytes themselves are dropped.
        lost.literal_received = data.size();
        return lost;
      }
      data += *piece;
    }
    total += data.size();
    // The loop goes on to read the line after the literal, which may announce another.
    frame.literals.push_back(std::move(data));
  }
}

ImapStatus ImapClient::read_greeting() {
  if (broken_) return ImapError::from_net(NetError::from_errno(ENOTCONN));
  // The greeting gets the short deadline, cleared again whether or not a frame came.
  stream_.set_read_deadline(std::chrono::steady_clock::now() + limits_.short_deadline);
  auto frame = read_frame();
  stream_.set_read_deadline(std::nullopt);
  if (!frame.ok()) return frame.take_error();
  auto parsed = parse_response(frame->text, frame->literals, parser_limits_);
  // Any greeting other than a BYE status is accepted, including one that fails to parse.
  if (parsed.ok()) {
    if (auto* s = std::get_if<StatusResponse>(&parsed->response.data); s) {
      // A greeting of BYE: the server will not take this connection (RFC 3501 7.1.5).
      if (s->kind == StatusKind::Bye) {
        ImapError gone;
        gone.kind = ImapErrorKind::ConnectionLost;
        return lose_connection(with_bye(std::move(gone), *s));
      }
      // LITERAL+ is looked for only in a CAPABILITY code of the greeting; otherwise literal_plus_
      // keeps its value.
      if (s->code && s->code->name == "CAPABILITY")
        literal_plus_ = has_capability(s->code->args, "LITERAL+");
    }
  }
  return {};
}

ImapResult<StatusResponse> ImapClient::run(std::string_view command,
                                           const std::function<void(Response&)>& on_untagged) {
  // Text that is_safe_command_text rejects is refused before anything is written; callers that
  // build their own quoted text go through send_and_wait directly.
  if (!is_safe_command_text(command)) return refused_text();
  return send_and_wait(command, on_untagged);
}

ImapResult<StatusResponse> ImapClient::send_and_wait(
    std::string_view command, const std::function<void(Response&)>& on_untagged,
    const LiteralWriter* literal) {
  if (broken_) return ImapError::from_net(NetError::from_errno(ENOTCONN));
  std::string tag = next_tag();
  // The deadline covers sending and the wait for the completion; it is cleared afterwards so later
  // reads are not bound by it.
  auto deadline = is_short_command(command) ? limits_.short_deadline : limits_.long_deadline;
  stream_.set_read_deadline(std::chrono::steady_clock::now() + deadline);
  auto result = send_parts(tag, command, on_untagged, literal);
  stream_.set_read_deadline(std::nullopt);
  return result;
}

// The command goes out in parts when it holds literals (imap_quote's "{n}\r\n" + bytes): a
// synchronising literal waits for the server's continuation request, which a tagged
// completion may replace (the server refused the command early).
ImapResult<StatusResponse> ImapClient::send_parts(
    const std::string& tag, std::string_view command,
    const std::function<void(Response&)>& on_untagged, const LiteralWriter* literal) {
  // Worked example: "LOGIN {3}\r\nbob x" first sends "A1 LOGIN {3}\r\n" and waits for the
  // continuation, then adds "bob"; the remaining " x" has no CRLF, so it ends the command and goes
  // out with "\r\n" in the final write.
  std::string out = tag + ' ';
  for (;;) {
    size_t crlf = command.find("\r\n");
    if (crlf == std::string_view::npos) {
      out += command;
      out += "\r\n";
      break;
    }
    std::string_view head = command.substr(0, crlf);
    bool malformed = false;
    auto n = literal_announcement(head, malformed);
    // Each line break must close a literal announcement whose count fits in the rest of the text;
    // anything else is refused.
    if (!n || malformed || *n > command.size() - crlf - 2) return refused_text();
    out += head;
    out += "\r\n";
    // A non-synchronising announcement ends in "+}", so its second-to-last byte tells whether to
    // wait; non-synchronising literals stay in the buffer and go out with the rest.
    if (head[head.size() - 2] != '+') {
      auto sent = stream_.write_all(out);
      if (!sent.ok()) return lose_connection(ImapError::from_net(sent.error()));
      out.clear();
      bool continued = false;
      // Untagged responses seen while waiting go to the same handler; a tagged completion that
      // comes instead of a continuation ends the command with that result.
      auto r = wait_tagged(tag, on_untagged, nullptr, &continued);
      if (!r.ok() || !continued) return r;
    }
    // The literal's bytes are copied as they are, even when they contain CRLF.
    out += command.substr(crlf + 2, static_cast<size_t>(*n));
    command.remove_prefix(crlf + 2 + static_cast<size_t>(*n));
  }
  auto sent = stream_.write_all(out);
  if (!sent.ok()) return lose_connection(ImapError::from_net(sent.error()));
  // Only APPEND passes a literal writer; its data is sent when the continuation that follows this
  // final write arrives.
  return wait_tagged(tag, on_untagged, literal);
}

ImapResult<StatusResponse> ImapClient::wait_tagged(
    const std::string& tag, const std::function<void(Response&)>& on_untagged,
    const LiteralWriter* literal, bool* continued) {
  // bye holds the last untagged BYE, attached to a connection error that follows.
  std::optional<ImapError> unreadable;  // the first reply that could not be parsed
  std::optional<StatusResponse> bye;
  bool literal_sent = false;
  for (;;) {
    auto frame = read_frame();
    if (!frame.ok()) return with_bye(frame.take_error(), bye);
    auto parsed = parse_response(frame->text, frame->literals, parser_limits_);
    if (!parsed.ok()) {
      // Only the first unreadable reply is kept; reading goes on to the command's completion so
      // the connection stays in step.
      if (!unreadable) {
        unreadable = ImapError::parse(IMAP_UNREADABLE_REPLY_CAUSE);
      }
      // An unreadable completion of this very command ends it: nothing else will.
      if (is_tagged_by(frame->text, tag)) {
        return *unreadable;
      }
      continue;
    }
    Response& r = parsed->response;
    switch (r.type) {
      case Response::Type::Continuation:
        if (continued) {
          *continued = true;
          // An empty status means "go ahead" to send_parts, which only looks at continued.
          return StatusResponse{};
        }
        if (literal && !literal_sent) {
          // Once the literal is partly written the command cannot be recovered, so any writer
          // failure loses the connection.
          if (auto written = (*literal)(); !written.ok()) return lose_connection(written.take_error());
          // The CRLF ends the command line that the literal belongs to.
          auto sent = stream_.write_all("\r\n");
          if (!sent.ok()) return lose_connection(ImapError::from_net(sent.error()));
          literal_sent = true;
          continue;
        }
        // The server waits for data this command does not have; nothing can follow.
        return lose_connection(ImapError::parse(IMAP_UNASKED_CONTINUATION_CAUSE));
      case Response::Type::Tagged:
        if (r.tag != tag) continue;  // completion of an earlier command that was given up
        // An unreadable reply seen earlier fails the command even when its completion is OK.
        if (unreadable) return *unreadable;
        if (r.status.kind != StatusKind::Ok) return status_error(r.status);
        // An OK that arrives before the literal was asked for means the message data was never
        // sent.
        if (literal && !literal_sent) {
          ImapError e;
          e.kind = ImapErrorKind::Append;
          e.text = IMAP_APPEND_NOT_TAKEN_CAUSE;
          return e;
        }
        return std::move(r.status);
      case Response::Type::Untagged:
        // A BYE is kept instead of handed on, so that a connection error that follows can carry
        // its text.
        if (auto* s = std::get_if<StatusResponse>(&r.data); s && s->kind == StatusKind::Bye) {
          bye = *s;
          continue;
        }
        if (on_untagged) on_untagged(r);
        continue;
    }
  }
}

ImapStatus ImapClient::starttls() {
  auto r = send_and_wait("STARTTLS", {});
  if (!r.ok()) return r.take_error();
  literal_plus_ = false;  // what was said in the clear no longer counts
  return {};
}

ImapResult<std::string> ImapClient::send_login(std::string_view user, std::string_view password) {
  // Both are quoted with the current literal_plus_; a quoted form may contain literals, which
  // greeting_and_login checks for.
  auto u = quote(user);
  auto p = quote(password);
  if (!u || !p) return refused_text();
  return "LOGIN " + *u + " " + *p;
}

void ImapClient::take_login_capabilities(const StatusResponse& completion) {
  // Reset first, so a LOGIN completion without CAPABILITY leaves no list from an earlier login;
  // literal_plus_ is then left as it was.
  login_capabilities_.reset();
  if (!completion.code || completion.code->name != "CAPABILITY") return;
  std::vector<std::string> caps;
  for (const ImapArg& a : completion.code->args) {
    if (a.type == ImapArg::Type::Atom) caps.push_back(a.text);
  }
  literal_plus_ = has_capability(completion.code->args, "LITERAL+");
  login_capabilities_ = std::move(caps);
}

ImapStatus ImapClient::login(std::string_view user, std::string_view password) {
  auto command = send_login(user, password);
  if (!command.ok()) return command.take_error();
  auto r = send_and_wait(*command, {});
  if (!r.ok()) return r.take_error();
  take_login_capabilities(*r);
  return {};
}

ImapStatus ImapClient::greeting_and_login(std::string_view user, std::string_view password,
                                          bool& greeting_failed) {
  greeting_failed = false;
  auto command = send_login(user, password);
  // The usual path writes LOGIN before the greeting is read, saving one round trip.
  if (broken_ || !command.ok() || command->find("\r\n") != std::string::npos) {
    // Not connected, or a literal, which needs the server's go-ahead (and its LITERAL+ from
    // the greeting): one step after the other.
    auto greeting = read_greeting();
    if (!greeting.ok()) {
      greeting_failed = true;
      return greeting;
    }
    // The greeting is read even when the login text cannot be formed, so greeting_failed reflects
    // the server's side.
    if (!command.ok()) return command.take_error();
    return login(user, password);
  }
  std::string tag = next_tag();
  // A failed write loses the connection and is not counted as a greeting failure.
  auto sent = stream_.write_all(tag + " " + *command + "\r\n");
  if (!sent.ok()) return lose_connection(ImapError::from_net(sent.error()));
  if (auto greeting = read_greeting(); !greeting.ok()) {
    greeting_failed = true;
    return greeting;
  }
  // LOGIN is a short command, so its completion gets the short deadline, counted from after the
  // greeting.
  stream_.set_read_deadline(std::chrono::steady_clock::now() + limits_.short_deadline);
  auto r = wait_tagged(tag, {}, nullptr);
  stream_.set_read_deadline(std::nullopt);
  if (!r.ok()) return r.take_error();
  take_login_capabilities(*r);
  return {};
}

ImapResult<std::vector<std::string>> ImapClient::capability() {
  std::vector<std::string> caps;
  // Capabilities from every untagged CAPABILITY response are gathered, in order.
  auto r = send_and_wait("CAPABILITY", [&](Response& resp) {
    if (auto* c = std::get_if<CapabilityData>(&resp.data)) {
      for (auto& cap : c->capabilities) caps.push_back(std::move(cap));
    }
  });
  if (!r.ok()) return r.take_error();
  // literal_plus_ is set from this list alone, compared without regard to case; on failure it
  // keeps its value.
  literal_plus_ = false;
  for (const std::string& cap : caps) {
    if (ascii_iequals(cap, "LITERAL+")) literal_plus_ = true;
  }
  return caps;
}

ImapStatus ImapClient::noop() {
  auto r = send_and_wait("NOOP", {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapStatus ImapClient::logout() {
  // The stream is closed and the client marked broken whatever the server answers.
  auto r = send_and_wait("LOGOUT", {});
  stream_.close();
  broken_ = true;
  // A server may close the connection right after its BYE, so a lost connection counts as a
  // finished logout; NO or BAD is still reported.
  if (!r.ok() && r.error().kind != ImapErrorKind::ConnectionLost) return r.take_error();
  return {};
}

namespace {

// The untagged responses of a SELECT, gathered into `status`.
std::function<void(Response&)> select_collector(MailboxStatus& status) {
  // Each response overwrites its field, so the last EXISTS, RECENT, FLAGS or code of a kind wins;
  // a code number that cannot be read leaves its field empty.
  return [&status](Response& resp) {
    if (auto* c = std::get_if<CountData>(&resp.data)) {
      if (c->kind == CountData::Kind::Exists) status.exists = c->number;
      if (c->kind == CountData::Kind::Recent) status.recent = c->number;
    } else if (auto* f = std::get_if<FlagsData>(&resp.data)) {
      status.flags = std::move(f->flags);
    } else if (auto* s = std::get_if<StatusResponse>(&resp.data); s && s->code) {
      const ResponseCode& code = *s->code;
      if (code.name == "UNSEEN") {
        status.unseen = code_number(code);
      } else if (code.name == "UIDNEXT") {
        status.uid_next = code_number(code);
      } else if (code.name == "UIDVALIDITY") {
        status.uid_validity = code_number(code);
      } else if (code.name == "PERMANENTFLAGS" && !code.args.empty() &&
                 code.args[0].type == ImapArg::Type::List) {
        // Lists nested inside PERMANENTFLAGS are skipped; every other item's text is kept.
        status.permanent_flags.clear();
        for (const ImapArg& a : code.args[0].items) {
          if (a.type != ImapArg::Type::List) status.permanent_flags.push_back(a.text);
        }
      }
    }
  };
}

std::function<void(Response&)> list_collector(std::vector<MailboxListEntry>& entries) {
  return [&entries](Response& resp) {
    if (auto* e = std::get_if<MailboxListEntry>(&resp.data)) entries.push_back(std::move(*e));
  };
}

}  // namespace

ImapResult<MailboxStatus> ImapClient::select(std::string_view mailbox) {
  auto name = quote(mailbox);
  if (!name) return refused_text();
  MailboxStatus status;
  auto r = send_and_wait("SELECT " + *name, select_collector(status));
  if (!r.ok()) return r.take_error();
  return status;
}

std::vector<ImapResult<MailboxStatus>> ImapClient::select_each(
    const std::vector<std::string>& mailboxes) {
  // statuses is sized once and never resized, because each collector holds a reference to its
  // element.
  std::vector<MailboxStatus> statuses(mailboxes.size());
  std::vector<Pipelined> commands;
  std::vector<std::optional<size_t>> command_of(mailboxes.size());
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    auto name = quote(mailboxes[i]);
    // An unquotable name gets no command and later a refusal; command_of maps each mailbox to its
    // command's index.
    if (!name) continue;
    command_of[i] = commands.size();
    commands.push_back({"SELECT " + *name, select_collector(statuses[i])});
  }
  auto answers = run_pipelined(commands);
  std::vector<ImapResult<MailboxStatus>> out;
  out.reserve(mailboxes.size());
  // One result per input mailbox, in input order.
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    if (!command_of[i]) {
      out.emplace_back(refused_text());
    } else if (auto& a = answers[*command_of[i]]; !a.ok()) {
      out.emplace_back(a.take_error());
    } else {
      out.emplace_back(std::move(statuses[i]));
    }
  }
  return out;
}

ImapClient::ListAndSelect ImapClient::list_then_select(std::string_view reference,
                                                       std::string_view pattern,
                                                       std::string_view mailbox) {
  auto list = list_command(reference, pattern);
  auto name = quote(mailbox);
  // If either command cannot be formed, neither is sent and both halves are refused.
  if (!list || !name) return {refused_text(), refused_text()};
  std::vector<MailboxListEntry> entries;
  MailboxStatus status;
  auto answers = run_pipelined({{*list, list_collector(entries)},
                                {"SELECT " + *name, select_collector(status)}});
  // Whatever the collectors gathered is kept; a failed half then has its result replaced by the
  // error.
  ListAndSelect out{std::move(entries), std::move(status)};
  if (!answers[0].ok()) out.list = answers[0].take_error();
  if (!answers[1].ok()) out.select = answers[1].take_error();
  return out;
}

std::vector<ImapResult<StatusResponse>> ImapClient::run_pipelined(
    const std::vector<Pipelined>& commands) {
  std::vector<ImapResult<StatusResponse>> out;
  out.reserve(commands.size());
  // A command with a literal needs continuations, which this batch path does not handle, so such
  // batches and single commands run one by one.
  bool literal = std::any_of(commands.begin(), commands.end(), [](const Pipelined& c) {
    return c.command.find("\r\n") != std::string::npos;
  });
  if (literal || commands.size() < 2) {
    for (const Pipelined& c : commands) out.push_back(send_and_wait(c.command, c.on_untagged));
    return out;
  }
  if (broken_) {
    for (size_t i = 0; i < commands.size(); ++i)
      out.emplace_back(ImapError::from_net(NetError::from_errno(ENOTCONN)));
    return out;
  }

  // All tags are taken up front and every command goes out in one write.
  std::vector<std::string> tags;
  std::string text;
  for (const Pipelined& c : commands) {
    tags.push_back(next_tag());
    text += tags.back() + ' ' + c.command + "\r\n";
  }
  // done[i] holds command i's result once known; unreadable[i] holds its first unreadable reply.
  std::vector<std::optional<ImapResult<StatusResponse>>> done(commands.size());
  std::vector<std::optional<ImapError>> unreadable(commands.size());
  // Every command from `from` on that has no result yet gets a copy of the error.
  auto fail_rest = [&](size_t from, const ImapError& e) {
    for (size_t i = from; i < commands.size(); ++i) {
      if (!done[i]) done[i].emplace(e);
    }
  };
  // The command whose tag starts the frame, among those still waiting.
  auto owner_of = [&](std::string_view frame, size_t from) -> std::optional<size_t> {
    for (size_t i = from; i < commands.size(); ++i) {
      if (!done[i] && is_tagged_by(frame, tags[i])) return i;
    }
    return std::nullopt;
  };

  // A failed write fails all commands; the loop below then only steps past them.
  if (auto sent = stream_.write_all(text); !sent.ok()) {
    fail_rest(0, lose_connection(ImapError::from_net(sent.error())));
  }
  std::optional<StatusResponse> bye;
  // timed starts at SIZE_MAX so the first pass sets a deadline.
  size_t front = 0, timed = SIZE_MAX;
  while (front < commands.size()) {
    if (done[front]) {
      ++front;
      continue;
    }
    if (timed != front) {
      // Each command gets its whole deadline from the moment it is the one waited for.
      auto deadline = is_short_command(commands[front].command) ? limits_.short_deadline
                                                                : limits_.long_deadline;
      stream_.set_read_deadline(std::chrono::steady_clock::now() + deadline);
      timed = front;
    }
    auto frame = read_frame();
    if (!frame.ok()) {
      // The failed read ends the batch; commands already completed keep their results.
      fail_rest(front, with_bye(frame.take_error(), bye));
      break;
    }
    auto parsed = parse_response(frame->text, frame->literals, parser_limits_);
    if (!parsed.ok()) {
      ImapError e = ImapError::parse(IMAP_UNREADABLE_REPLY_CAUSE);
      // An unreadable completion ends its own command; any other unreadable reply fails the
      // command in front once its completion is read.
      if (auto owner = owner_of(frame->text, front)) {
        // For an unreadable completion, the command's first unreadable reply wins over this one.
        done[*owner].emplace(unreadable[*owner] ? *unreadable[*owner] : e);
      } else if (!unreadable[front]) {
        unreadable[front] = std::move(e);
      }
      continue;
    }
    Response& r = parsed->response;
    // No command in a batch has a literal, so any continuation request is unexpected and nothing
    // after it can be read in step.
    if (r.type == Response::Type::Continuation) {
      fail_rest(front, lose_connection(
                           ImapError::parse(IMAP_UNASKED_CONTINUATION_CAUSE)));
      break;
    }
    if (r.type == Response::Type::Tagged) {
      // A completion may come for a command behind the front; it is marked done now and stepped
      // past later.
      for (size_t i = front; i < commands.size(); ++i) {
        if (done[i] || tags[i] != r.tag) continue;
        if (unreadable[i]) {
          done[i].emplace(*unreadable[i]);
        } else if (r.status.kind != StatusKind::Ok) {
          done[i].emplace(status_error(r.status));
        } else {
          done[i].emplace(std::move(r.status));
        }
        break;
      }
      continue;  // else the completion of an earlier command that was given up
    }
    if (auto* s = std::get_if<StatusResponse>(&r.data); s && s->kind == StatusKind::Bye) {
      bye = *s;
      continue;
    }
    // Untagged data goes to the command in front, the one whose completion is awaited.
    if (commands[front].on_untagged) commands[front].on_untagged(r);
  }
  stream_.set_read_deadline(std::nullopt);
  // Every entry is set here: the loop ends only when all commands are done, or after fail_rest has
  // filled the rest.
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

std::optional<std::string> ImapClient::list_command(std::string_view reference,
                                                    std::string_view pattern) const {
  auto ref = quote(reference);
  // A pattern that passes is_imap_atom is sent bare; otherwise it is quoted.
  auto pat = is_imap_atom(pattern, true, false) ? std::optional<std::string>(pattern)
                                                : quote(pattern);
  // None when either part cannot be quoted; list and list_then_select turn that into a refusal.
  if (!ref || !pat) return std::nullopt;
  return "LIST " + *ref + " " + *pat;
}

ImapResult<std::vector<MailboxListEntry>> ImapClient::list(std::string_view reference,
                                                           std::string_view pattern) {
  auto command = list_command(reference, pattern);
  if (!command) return refused_text();
  std::vector<MailboxListEntry> entries;
  auto r = send_and_wait(*command, list_collector(entries));
  if (!r.ok()) return r.take_error();
  return entries;
}

ImapStatus ImapClient::create(std::string_view mailbox) {
  auto name = quote(mailbox);
  if (!name) return refused_text();
  auto r = send_and_wait("CREATE " + *name, {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapStatus ImapClient::subscribe(std::string_view mailbox) {
  auto name = quote(mailbox);
  if (!name) return refused_text();
  auto r = send_and_wait("SUBSCRIBE " + *name, {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapResult<std::vector<FetchItem>> ImapClient::fetch_filtered(std::string_view command,
                                                              const SequenceSet& set,
                                                              bool by_uid) {
  // Expunge notices shift the collector's numbers; FETCH data merges into a message already held
  // or is taken if asked for; other untagged data is ignored.
  FetchCollector collector(set, by_uid);
  auto r = send_and_wait(command, [&](Response& resp) {
    if (auto* c = std::get_if<CountData>(&resp.data); c && c->kind == CountData::Kind::Expunge) {
      collector.expunged(c->number);
      return;
    }
    auto* f = std::get_if<FetchData>(&resp.data);
    if (!f) return;
    // take's answer is not needed: data for messages outside the set is dropped.
    if (!collector.merge_same(f->item)) (void)collector.take(f->item);
  });
  if (!r.ok()) return r.take_error();
  return collector.answer();
}

void ImapClient::uid_fetch_each(const std::vector<SequenceSet>& sets, std::string_view items,
                                const FetchAnswer& on_answer) {
  // No sets: no answer at all.
  if (sets.empty()) return;
  // An unsafe item list or any empty set gives one refusal as answer 0, and nothing is sent.
  if (!is_safe_command_text(items) ||
      std::any_of(sets.begin(), sets.end(), [](const SequenceSet& s) { return s.empty(); })) {
    (void)on_answer(0, refused_text());
    return;
  }
  if (broken_) {
    (void)on_answer(0, ImapError::from_net(NetError::from_errno(ENOTCONN)));
    return;
  }

  // One UID FETCH per set, in the same order; tag stays empty until the command is sent.
  struct Command {
    std::string tag;
    FetchCollector collector;
    std::optional<ImapError> failure;  // NO, BAD, or an unreadable reply of its own
    bool done = false;
  };
  std::vector<Command> commands;
  commands.reserve(sets.size());
  for (const SequenceSet& set : sets) commands.push_back({{}, FetchCollector(set, true), {}, false});

  // sent counts commands written, delivered those handed to on_answer; the window keeps sent -
  // delivered at most MAX_IN_FLIGHT.
  size_t sent = 0, delivered = 0;
  // stopped: on_answer returned false; no more commands are sent or answered, but those already
  // sent are still read to their completions.
  bool stopped = false;
  std::optional<StatusResponse> bye;
  // Sends what the window allows, as one write.
  auto send_more = [&]() -> ImapStatus {
    std::string out;
    while (!stopped && sent < commands.size() && sent - delivered < MAX_IN_FLIGHT) {
      commands[sent].tag = next_tag();
      out += commands[sent].tag + " UID FETCH " + sets[sent].text() + " ";
      out += items;
      out += "\r\n";
      ++sent;
    }
    if (out.empty()) return {};
    auto written = stream_.write_all(out);
    if (!written.ok()) return lose_connection(ImapError::from_net(written.error()));
    return {};
  };
  // The connection is gone: the command in front gets the error (unless the caller has
  // stopped), with what had come of its answer and of those behind it (a server may answer
  // the next command before it sends the completion of one), which can never be completed.
  auto connection_failed = [&](ImapError e) {
    // fetched_before gets the items of the front command and of every sent one behind it, in
    // command order.
    for (size_t i = delivered; !stopped && i < sent; ++i) {
      std::vector<FetchItem> came = commands[i].collector.answer();
      std::move(came.begin(), came.end(), std::back_inserter(e.fetched_before));
    }
    if (!stopped) (void)on_answer(delivered, with_bye(std::move(e), bye));
    stream_.set_read_deadline(std::nullopt);
  };

  if (auto s = send_more(); !s.ok()) return connection_failed(s.take_error());
  size_t waiting_for = SIZE_MAX;  // the command whose deadline runs
  while (delivered < sent) {
    Command& front = commands[delivered];
    // The front is answered only once done, so answers keep command order even when later
    // completions arrive first.
    if (front.done) {
      if (!stopped) {
        ImapResult<std::vector<FetchItem>> answer =
            front.failure ? ImapResult<std::vector<FetchItem>>(std::move(*front.failure))
                          : ImapResult<std::vector<FetchItem>>(front.collector.answer());
        if (!on_answer(delivered, std::move(answer))) stopped = true;
      }
      ++delivered;
      // Each delivery frees a window slot, so more commands may go out.
      if (auto s = send_more(); !s.ok()) return connection_failed(s.take_error());
      continue;
    }
    if (waiting_for != delivered) {
      // Each command gets the whole long deadline from the moment it is the one waited for.
      stream_.set_read_deadline(std::chrono::steady_clock::now() + limits_.long_deadline);
      waiting_for = delivered;
    }
    auto frame = read_frame();
    if (!frame.ok()) return connection_failed(frame.take_error());
    auto parsed = parse_response(frame->text, frame->literals, parser_limits_);
    if (!parsed.ok()) {
      ImapError unreadable = ImapError::parse(IMAP_UNREADABLE_REPLY_CAUSE);
      // An unreadable completion ends its own command; any other unreadable reply fails the
      // command in front once its completion is read.
      Command* owner = &front;
      for (size_t i = delivered; i < sent; ++i) {
        if (!commands[i].done && is_tagged_by(frame->text, commands[i].tag)) {
          owner = &commands[i];
          owner->done = true;
        }
      }
      // A command keeps its first failure.
      if (!owner->failure) owner->failure = std::move(unreadable);
      continue;
    }
    Response& r = parsed->response;
    if (r.type == Response::Type::Continuation) {
      return connection_failed(
          lose_connection(ImapError::parse(IMAP_UNASKED_CONTINUATION_CAUSE)));
    }
    if (r.type == Response::Type::Tagged) {
      for (size_t i = delivered; i < sent; ++i) {
        Command& c = commands[i];
        if (c.done || c.tag != r.tag) continue;
        c.done = true;
        // An earlier unreadable reply outranks the server's status.
        if (!c.failure && r.status.kind != StatusKind::Ok) c.failure = status_error(r.status);
        break;
      }
      continue;  // else the completion of an earlier command that was given up
    }
    if (auto* s = std::get_if<StatusResponse>(&r.data); s && s->kind == StatusKind::Bye) {
      bye = *s;
      continue;
    }
    if (auto* c = std::get_if<CountData>(&r.data); c && c->kind == CountData::Kind::Expunge) {
      // The notice shifts every open command's numbers, since each collector tracks sequence
      // numbers on its own.
      for (size_t i = delivered; i < sent; ++i) {
        if (!commands[i].done) commands[i].collector.expunged(c->number);
      }
      continue;
    }
    auto* f = std::get_if<FetchData>(&r.data);
    if (!f) continue;
    bool kept = false;
    // FETCH data is offered to the open commands in order, first for merging and then for taking;
    // the first that accepts keeps it, so one piece of data is never held twice.
    for (size_t i = delivered; i < sent && !kept; ++i) {
      if (!commands[i].done) kept = commands[i].collector.merge_same(f->item);
    }
    for (size_t i = delivered; i < sent && !kept; ++i) {
      if (!commands[i].done) kept = commands[i].collector.take(f->item);
    }
  }
  // Reached when all sets are answered, or when the caller stopped and every command already sent
  // has completed.
  stream_.set_read_deadline(std::nullopt);
}

ImapResult<std::vector<FetchItem>> ImapClient::fetch(const SequenceSet& messages,
                                                     std::string_view items) {
  // The set also filters the answer: FETCH data for other messages is dropped.
  if (messages.empty() || !is_safe_command_text(items)) return refused_text();
  return fetch_filtered("FETCH " + messages.text() + " " + std::string(items), messages, false);
}

ImapResult<std::vector<FetchItem>> ImapClient::uid_fetch(const SequenceSet& uids,
                                                         std::string_view items) {
  if (uids.empty() || !is_safe_command_text(items)) return refused_text();
  return fetch_filtered("UID FETCH " + uids.text() + " " + std::string(items), uids, true);
}

ImapResult<std::vector<uint32_t>> ImapClient::uid_search(const std::vector<SearchKey>& keys,
                                                         bool charset_utf8) {
  std::string command = "UID SEARCH";
  if (charset_utf8) command += " CHARSET UTF-8";
  for (const SearchKey& key : keys) {
    std::optional<std::string> text;
    // Quoted keys go through quote; unquoted ones must pass is_imap_atom, or the whole search is
    // refused.
    if (key.quoted) {
      text = quote(key.text);
    } else if (is_imap_atom(key.text, true, true)) {
      text = key.text;
    }
    if (!text) return refused_text();
    command += ' ';
    command += *text;
  }
  std::vector<uint32_t> uids;
  // Numbers from every SEARCH response are appended in arrival order, duplicates included.
  auto r = send_and_wait(command, [&](Response& resp) {
    if (auto* s = std::get_if<SearchData>(&resp.data)) {
      uids.insert(uids.end(), s->numbers.begin(), s->numbers.end());
    }
  });
  if (!r.ok()) return r.take_error();
  return uids;
}

ImapStatus ImapClient::uid_store(const SequenceSet& uids, std::string_view argument) {
  if (uids.empty() || !is_safe_command_text(argument)) return refused_text();
  auto r = send_and_wait("UID STORE " + uids.text() + " " + std::string(argument), {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapStatus ImapClient::uid_move(const SequenceSet& uids, std::string_view mailbox) {
  auto name = quote(mailbox);
  if (uids.empty() || !name) return refused_text();
  // UID MOVE gets the long deadline, as its first word is UID.
  auto r = send_and_wait("UID MOVE " + uids.text() + " " + *name, {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapStatus ImapClient::uid_copy(const SequenceSet& uids, std::string_view mailbox) {
  auto name = quote(mailbox);
  if (uids.empty() || !name) return refused_text();
  auto r = send_and_wait("UID COPY " + uids.text() + " " + *name, {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapStatus ImapClient::uid_expunge(const SequenceSet& uids) {
  if (uids.empty()) return refused_text();
  auto r = send_and_wait("UID EXPUNGE " + uids.text(), {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapStatus ImapClient::expunge() {
  auto r = send_and_wait("EXPUNGE", {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapResult<AppendResult> ImapClient::append(std::string_view mailbox,
                                            const std::vector<std::string>& flags,
                                            std::string_view message) {
  // The message goes out in one write when the server asks for the literal.
  return append_literal(mailbox, flags, message.size(), [&]() -> ImapStatus {
    if (auto sent = stream_.write_all(message); !sent.ok()) return ImapError::from_net(sent.error());
    return {};
  });
}

ImapResult<AppendResult> ImapClient::append(std::string_view mailbox,
                                            const std::vector<std::string>& flags,
                                            const SpoolFile& message) {
  const uint64_t size = message.size();
  return append_literal(mailbox, flags, size, [&]() -> ImapStatus {
    // at counts the bytes written, so a spool file whose size changed is noticed.
    uint64_t at = 0;
    std::optional<ImapError> broken;
    const bool read = message.read_pieces([&](std::string_view piece) {
      if (auto sent = stream_.write_all(piece); !sent.ok()) {
        broken = ImapError::from_net(sent.error());
        return false;
      }
      at += piece.size();
      return true;
    });
    // A network failure takes precedence over a read problem.
    if (broken) return *broken;
    // A read failure or a byte count other than the announced size is an Append error; the literal
    // is then incomplete, and wait_tagged loses the connection.
    if (!read || at != size) {
      ImapError e;
      e.kind = ImapErrorKind::Append;
      e.text = IMAP_SPOOL_UNREADABLE_CAUSE;
      return e;
    }
    return {};
  });
}

ImapResult<AppendResult> ImapClient::append_literal(std::string_view mailbox,
                                                    const std::vector<std::string>& flags,
                                                    uint64_t size,
                                                    const LiteralWriter& write_message) {
  auto name = quote(mailbox);
  if (!name) return refused_text();
  // Built as "APPEND name (flags) {size}" without CRLF; send_parts adds it, and the synchronising
  // announcement makes wait_tagged send the message on the server's continuation.
  std::string command = "APPEND " + *name + " (";
  for (size_t i = 0; i < flags.size(); ++i) {
    // Each flag must pass is_imap_atom; one bad flag refuses the whole append.
    if (!is_imap_atom(flags[i], false, true)) return refused_text();
    if (i) command += ' ';
    command += flags[i];
  }
  command += ") {" + std::to_string(size) + "}";
  auto r = send_and_wait(command, {}, &write_message);
  if (!r.ok()) return r.take_error();
  AppendResult result;
  // APPENDUID's first argument is the UID validity and its second the new UID; without the code
  // both are left unset.
  if (r->code && r->code->name == "APPENDUID") {
    result.uid_validity = code_number(*r->code, 0);
    result.uid = code_number(*r->code, 1);
  }
  return result;
}

}  // namespace ormel
