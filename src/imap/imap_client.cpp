#include "imap/imap_client.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "imap/imap_number.h"
#include "imap/imap_quote.h"

namespace ormel {

namespace {

// A server's text made fit for the user's eyes: control characters dropped, length bounded.
std::string printable(std::string_view text) {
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
  if (code.args.size() <= index || code.args[index].type != ImapArg::Type::Atom) return std::nullopt;
  return parse_imap_number(code.args[index].text);
}

ImapError refused_text() {
  return ImapError::refused("refused to send a text that contains a line break or NUL");
}

bool starts_with_word(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && ascii_iequals(text.substr(0, word.size()), word) &&
         (text.size() == word.size() || text[word.size()] == ' ');
}

// Commands that carry no mail data and touch no more than one mailbox's status get the
// short deadline; everything else may move mail and gets the long one.
bool is_short_command(std::string_view command) {
  for (const char* word : {"LOGIN", "CAPABILITY", "NOOP", "LOGOUT", "STARTTLS", "SELECT",
                           "EXAMINE", "LIST", "LSUB", "CREATE", "SUBSCRIBE"}) {
    if (starts_with_word(command, word)) return true;
  }
  return false;
}

bool has_capability(const std::vector<ImapArg>& args, std::string_view name) {
  for (const ImapArg& a : args) {
    if (a.type == ImapArg::Type::Atom && ascii_iequals(a.text, name)) return true;
  }
  return false;
}

}  // namespace

ImapClient::ImapClient(TlsStream stream, ImapLimits limits)
    : stream_(std::move(stream)), limits_(limits) {
  parser_limits_.max_literal = limits_.max_literal;
}

std::string ImapClient::next_tag() { return "A" + std::to_string(++tag_counter_); }

ImapError ImapClient::lose_connection(ImapError e) {
  broken_ = true;
  stream_.close();
  return e;
}

std::optional<std::string> ImapClient::quote(std::string_view text) const {
  return imap_quote(text, literal_plus_);
}

ImapResult<std::string> ImapClient::read_frame() {
  std::string frame;
  size_t text_bytes = 0;  // of the response's lines, outside its literals
  for (;;) {
    // The lines of one response together stay within the line limit: a server sending
    // endless lines that each announce an empty literal is still one response.
    auto line = stream_.read_line(limits_.max_line - text_bytes);
    if (!line.ok()) return lose_connection(ImapError::from_net(line.error()));
    text_bytes = std::min(limits_.max_line, text_bytes + line->size() + 2);
    if (line->size() + 2 > limits_.max_response - std::min(frame.size(), limits_.max_response)) {
      return lose_connection(ImapError::parse("the server sent more data than allowed"));
    }
    bool malformed = false;
    auto n = literal_announcement(*line, malformed);
    frame += *line;
    frame += "\r\n";
    if (malformed) return lose_connection(ImapError::parse("the server announced a bad literal"));
    if (!n) return frame;
    if (*n > limits_.max_literal || *n > limits_.max_response - frame.size()) {
      return lose_connection(ImapError::parse("the server sent more data than allowed"));
    }
    auto data = stream_.read_exact(static_cast<size_t>(*n));
    if (!data.ok()) return lose_connection(ImapError::from_net(data.error()));
    frame += *data;
  }
}

ImapStatus ImapClient::read_greeting() {
  if (broken_) return ImapError::from_net(NetError::from_errno(ENOTCONN));
  stream_.set_read_deadline(std::chrono::steady_clock::now() + limits_.short_deadline);
  auto frame = read_frame();
  stream_.set_read_deadline(std::nullopt);
  if (!frame.ok()) return frame.take_error();
  auto parsed = parse_response(*frame, parser_limits_);
  if (parsed.ok()) {
    if (auto* s = std::get_if<StatusResponse>(&parsed->response.data);
        s && s->code && s->code->name == "CAPABILITY") {
      literal_plus_ = has_capability(s->code->args, "LITERAL+");
    }
  }
  return {};
}

ImapResult<StatusResponse> ImapClient::run(std::string_view command,
                                           const std::function<void(Response&)>& on_untagged) {
  if (!is_safe_command_text(command)) return refused_text();
  return send_and_wait(command, on_untagged);
}

ImapResult<StatusResponse> ImapClient::send_and_wait(
    std::string_view command, const std::function<void(Response&)>& on_untagged,
    std::string_view literal, bool with_literal) {
  if (broken_) return ImapError::from_net(NetError::from_errno(ENOTCONN));
  std::string tag = next_tag();
  auto deadline = is_short_command(command) ? limits_.short_deadline : limits_.long_deadline;
  stream_.set_read_deadline(std::chrono::steady_clock::now() + deadline);
  auto result = send_parts(tag, command, on_untagged, literal, with_literal);
  stream_.set_read_deadline(std::nullopt);
  return result;
}

// The command goes out in parts when it holds literals (imap_quote's "{n}\r\n" + bytes): a
// synchronising literal waits for the server's continuation request, which a tagged
// completion may replace (the server refused the command early).
ImapResult<StatusResponse> ImapClient::send_parts(
    const std::string& tag, std::string_view command,
    const std::function<void(Response&)>& on_untagged, std::string_view literal,
    bool with_literal) {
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
    if (!n || malformed || *n > command.size() - crlf - 2) return refused_text();
    out += head;
    out += "\r\n";
    if (head[head.size() - 2] != '+') {
      auto sent = stream_.write_all(out);
      if (!sent.ok()) return lose_connection(ImapError::from_net(sent.error()));
      out.clear();
      bool continued = false;
      auto r = wait_tagged(tag, on_untagged, {}, false, &continued);
      if (!r.ok() || !continued) return r;
    }
    out += command.substr(crlf + 2, static_cast<size_t>(*n));
    command.remove_prefix(crlf + 2 + static_cast<size_t>(*n));
  }
  auto sent = stream_.write_all(out);
  if (!sent.ok()) return lose_connection(ImapError::from_net(sent.error()));
  return wait_tagged(tag, on_untagged, literal, with_literal);
}

ImapResult<StatusResponse> ImapClient::wait_tagged(
    const std::string& tag, const std::function<void(Response&)>& on_untagged,
    std::string_view literal, bool with_literal, bool* continued) {
  std::optional<ImapError> unreadable;  // the first reply that could not be parsed
  std::optional<std::string> bye;
  bool literal_sent = false;
  for (;;) {
    auto frame = read_frame();
    if (!frame.ok()) {
      ImapError e = frame.take_error();
      if (bye && e.kind == ImapErrorKind::ConnectionLost) {
        e.text = printable("the server closed the connection (BYE " + *bye + ")");
      }
      return e;
    }
    auto parsed = parse_response(*frame, parser_limits_);
    if (!parsed.ok()) {
      if (!unreadable) {
        unreadable = ImapError::parse("unreadable server reply: " + parsed.error().describe());
      }
      // An unreadable completion of this very command ends it: nothing else will.
      if (frame->size() > tag.size() && frame->compare(0, tag.size(), tag) == 0 &&
          (*frame)[tag.size()] == ' ') {
        return *unreadable;
      }
      continue;
    }
    Response& r = parsed->response;
    switch (r.type) {
      case Response::Type::Continuation:
        if (continued) {
          *continued = true;
          return StatusResponse{};
        }
        if (with_literal && !literal_sent) {
          std::string data(literal);
          data += "\r\n";
          auto sent = stream_.write_all(data);
          if (!sent.ok()) return lose_connection(ImapError::from_net(sent.error()));
          literal_sent = true;
          continue;
        }
        // The server waits for data this command does not have; nothing can follow.
        return lose_connection(ImapError::parse("the server asked for data the command does not send"));
      case Response::Type::Tagged:
        if (r.tag != tag) continue;  // completion of an earlier command that was given up
        if (unreadable) return *unreadable;
        if (r.status.kind != StatusKind::Ok) return status_error(r.status);
        if (with_literal && !literal_sent) {
          ImapError e;
          e.kind = ImapErrorKind::Append;
          e.text = "the server completed APPEND without taking the message";
          return e;
        }
        return std::move(r.status);
      case Response::Type::Untagged:
        if (auto* s = std::get_if<StatusResponse>(&r.data); s && s->kind == StatusKind::Bye) {
          bye = s->text;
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

ImapStatus ImapClient::login(std::string_view user, std::string_view password) {
  auto u = quote(user);
  auto p = quote(password);
  if (!u || !p) return refused_text();
  auto r = send_and_wait("LOGIN " + *u + " " + *p, {});
  if (!r.ok()) return r.take_error();
  return {};
}

ImapResult<std::vector<std::string>> ImapClient::capability() {
  std::vector<std::string> caps;
  auto r = send_and_wait("CAPABILITY", [&](Response& resp) {
    if (auto* c = std::get_if<CapabilityData>(&resp.data)) {
      for (auto& cap : c->capabilities) caps.push_back(std::move(cap));
    }
  });
  if (!r.ok()) return r.take_error();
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
  auto r = send_and_wait("LOGOUT", {});
  stream_.close();
  broken_ = true;
  if (!r.ok() && r.error().kind != ImapErrorKind::ConnectionLost) return r.take_error();
  return {};
}

ImapResult<MailboxStatus> ImapClient::select(std::string_view mailbox) {
  auto name = quote(mailbox);
  if (!name) return refused_text();
  MailboxStatus status;
  auto r = send_and_wait("SELECT " + *name, [&](Response& resp) {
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
        status.permanent_flags.clear();
        for (const ImapArg& a : code.args[0].items) {
          if (a.type != ImapArg::Type::List) status.permanent_flags.push_back(a.text);
        }
      }
    }
  });
  if (!r.ok()) return r.take_error();
  return status;
}

ImapResult<std::vector<MailboxListEntry>> ImapClient::list(std::string_view reference,
                                                           std::string_view pattern) {
  auto ref = quote(reference);
  std::optional<std::string> pat;
  if (is_imap_atom(pattern, true, false)) {
    pat = std::string(pattern);
  } else {
    pat = quote(pattern);
  }
  if (!ref || !pat) return refused_text();
  std::vector<MailboxListEntry> entries;
  auto r = send_and_wait("LIST " + *ref + " " + *pat, [&](Response& resp) {
    if (auto* e = std::get_if<MailboxListEntry>(&resp.data)) entries.push_back(std::move(*e));
  });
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
  std::vector<FetchItem> items;
  std::map<uint32_t, size_t> index_of_seq;
  auto r = send_and_wait(command, [&](Response& resp) {
    if (auto* c = std::get_if<CountData>(&resp.data); c && c->kind == CountData::Kind::Expunge) {
      // Allowed during UID commands: the numbers above the expunged message move down.
      std::map<uint32_t, size_t> moved;
      for (const auto& [seq, index] : index_of_seq) {
        if (seq < c->number) moved.emplace(seq, index);
        if (seq > c->number) moved.emplace(seq - 1, index);
      }
      index_of_seq.swap(moved);
      return;
    }
    auto* f = std::get_if<FetchData>(&resp.data);
    if (!f) return;
    auto it = index_of_seq.find(f->item.seq);
    bool same_message = it != index_of_seq.end() &&
                        !(f->item.uid && items[it->second].uid &&
                          *f->item.uid != *items[it->second].uid);
    if (same_message) {
      items[it->second].merge(std::move(f->item));
    } else if (by_uid ? !f->item.uid || !set.contains(*f->item.uid) : !set.contains(f->item.seq)) {
      // Not asked for (a flag change the server announces meanwhile): kept by no one, so a
      // server sending such updates without end holds no memory here.
      return;
    } else {
      index_of_seq[f->item.seq] = items.size();
      items.push_back(std::move(f->item));
    }
  });
  if (!r.ok()) return r.take_error();
  std::vector<FetchItem> answer;
  for (FetchItem& item : items) {
    bool asked = by_uid ? (item.uid && set.contains(*item.uid)) : set.contains(item.seq);
    if (asked) answer.push_back(std::move(item));
  }
  return answer;
}

ImapResult<std::vector<FetchItem>> ImapClient::fetch(const SequenceSet& messages,
                                                     std::string_view items) {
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
  auto name = quote(mailbox);
  if (!name) return refused_text();
  std::string command = "APPEND " + *name + " (";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!is_imap_atom(flags[i], false, true)) return refused_text();
    if (i) command += ' ';
    command += flags[i];
  }
  command += ") {" + std::to_string(message.size()) + "}";
  auto r = send_and_wait(command, {}, message, true);
  if (!r.ok()) return r.take_error();
  AppendResult result;
  if (r->code && r->code->name == "APPENDUID") {
    result.uid_validity = code_number(*r->code, 0);
    result.uid = code_number(*r->code, 1);
  }
  return result;
}

}  // namespace ormel
