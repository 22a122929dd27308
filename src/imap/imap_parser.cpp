/*
 * Turns the bytes of one server response into a Response, or into an error that says whether more
 * bytes are needed or the bytes are bad. A Cursor walks the input with a single position and
 * throws Failure at the first problem; parse_with catches it and returns the ParseError, whose
 * offset is the position at the throw. parse_with picks the response form from its first byte, and
 * parse_untagged picks the kind of untagged data from its number or keyword. parse_resp_text and
 * parse_fetch read the shared parts. When literals were read apart, the Cursor takes them from a
 * list in announcement order, counting them with a mark that a rewind must restore.
 */
#include "imap/imap_parser.h"

#include <utility>

#include "imap/imap_number.h"

namespace ormel {

std::string ParseError::describe() const {
  const char* what = cause == Cause::NeedMore     ? "incomplete response"
                     : cause == Cause::Unexpected ? "unexpected data in response"
                                                  : "malformed response";
  return std::string(what) + " at byte " + std::to_string(offset) + ": " + message;
}

// Only a line whose last byte is "}" and whose text after the last "{" is digits, with an optional
// "+", counts: "A1 OK {12+}" gives 12. "{}" or "{x}" give none with malformed left false, since
// such braces are ordinary text.
std::optional<uint64_t> literal_announcement(std::string_view line, bool& malformed) {
  malformed = false;
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // The length leaves out both braces: for "x{5}", open is 1 and 4 - 1 - 2 = 1 byte is taken, "5".
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);  // LITERAL+
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // All digits but too large for number64 gives none with malformed set, so the caller can tell it
  // apart from no announcement.
  auto n = parse_imap_number64(digits);
  if (!n) malformed = true;
  return n;
}

namespace {

using Cause = ParseError::Cause;

// Carries the ParseError out of the Cursor by exception. parse_with catches every one;
// parse_resp_text catches those raised while reading a code and rethrows NeedMore.
struct Failure {
  ParseError error;
};

// The tokenizer: a cursor over the input that throws Failure, caught in parse_response.
class Cursor {
 public:
  // A null literals pointer means the literals sit inline in the input. The cursor keeps a view of
  // the input and a reference to the limits, so both must outlive it.
  Cursor(std::string_view in, const ParserLimits& limits,
         std::vector<std::string>* literals = nullptr)
      : in_(in), limits_(limits), literals_(literals) {}

  size_t pos() const { return pos_; }
  // How many literals read apart have been taken; rewinding to a position restores it, so
  // that what is read again from there skips the same literals.
  size_t literal_mark() const { return next_literal_; }
  void rewind(size_t p) { pos_ = p; }
  // Used after a failed attempt that may have taken literals from the list, so that reading again
  // takes them again.
  void rewind(size_t p, size_t mark) {
    pos_ = p;
    next_literal_ = mark;
  }

  // The offset is pos_ at the throw. Callers that move pos_ back first make the error point at the
  // start of the token.
  [[noreturn]] void fail(Cause cause, std::string message) const {
    throw Failure{ParseError{cause, pos_, std::move(message)}};
  }

  char peek() const {
    // Every read past the end goes through here. This is how a cut-off response becomes NeedMore
    // rather than Malformed at any point in the grammar.
    if (pos_ >= in_.size()) fail(Cause::NeedMore, "the response is cut off");
    return in_[pos_];
  }

  void expect(char c, const char* what) {
    if (peek() != c) fail(Cause::Unexpected, std::string("expected ") + what);
    ++pos_;
  }

  void sp() { expect(' ', "a space"); }

  bool at_line_end() const { return peek() == '\r' || peek() == '\n'; }

  // A bare LF is accepted. A CR must be followed by LF, and a CR as the last byte gives NeedMore
  // through peek.
  void line_end() {
    char c = peek();
    if (c == '\n') {
      ++pos_;
      return;
    }
    if (c != '\r') fail(Cause::Unexpected, "expected the end of the line");
    ++pos_;
    if (peek() != '\n') fail(Cause::Malformed, "CR without LF");
    ++pos_;
  }

  // Controls, space, DEL and the listed specials end an atom. "[", "%", "*" and backslash are atom
  // bytes here.
  static bool atom_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    return c != '(' && c != ')' && c != '{' && c != '"' && c != ']';
  }

  // An atom. With `brackets`, a "[" opens a section that runs to the next "]" whatever it
  // holds (BODY[HEADER.FIELDS (FROM TO)]<0>, [Gmail]/Sent).
  std::string_view atom(bool brackets = true) {
    // Scans greedily: in "BODY[HEADER]<0>" the bracket run is taken whole, and the "<0>" after it
    // continues the same atom. With brackets off, "[" is an ordinary atom byte and "]" ends the
    // atom, which parse_resp_text relies on to stop a code name.
    size_t start = pos_;
    for (;;) {
      char c = peek();
      if (brackets && c == '[') {
        ++pos_;
        for (;;) {
          char d = peek();
          // A line break before the closing "]" is Malformed; running out of input first gives
          // NeedMore through peek.
          if (d == '\r' || d == '\n') fail(Cause::Malformed, "unclosed [ in an atom");
          ++pos_;
          if (d == ']') break;
        }
        continue;
      }
      if (!atom_char(c)) break;
      ++pos_;
    }
    if (pos_ == start) fail(Cause::Unexpected, "expected an atom");
    return in_.substr(start, pos_ - start);
  }

  // A backslash is dropped and the byte after it is kept as it stands, so the wire text "a\"b"
  // gives a"b.
  std::string quoted() {
    expect('"', "a quoted string");
    std::string out;
    for (;;) {
      char c = peek();
      ++pos_;
      if (c == '"') return out;
      if (c == '\r' || c == '\n') {
        // Stepping back makes the error offset point at the line break itself.
        --pos_;
        fail(Cause::Malformed, "line break inside a quoted string");
      }
      if (c == '\\') {
        c = peek();
        if (c == '\r' || c == '\n') fail(Cause::Malformed, "line break inside a quoted string");
        ++pos_;
      }
      out += c;
    }
  }

  std::string literal() {
    // For "{5}\r\nhello" the result is hello, with the position just past it. The length is
    // checked against max_literal as soon as the "}" is seen, before any bytes are waited for. An
    // oversized announcement therefore fails at once instead of asking for more input.
    if (peek() == '~') ++pos_;  // literal8 (BINARY)
    expect('{', "a literal");
    size_t start = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    // No digits at all leaves digits empty, which parse_imap_number64 refuses, so "{}" is
    // Malformed.
    std::string_view digits = in_.substr(start, pos_ - start);
    if (peek() == '+') ++pos_;
    if (peek() != '}') fail(Cause::Malformed, "bad literal length");
    auto n = parse_imap_number64(digits);
    if (!n) fail(Cause::Malformed, "bad literal length");
    if (*n > limits_.max_literal) fail(Cause::Malformed, "literal larger than allowed");
    ++pos_;
    line_end();
    // Read apart, the n bytes are not in the input at all; the line end just read is followed
    // directly by the rest of the response.
    if (literals_) return take_literal(*n);
    // Counted before copying: fewer than n bytes left gives NeedMore, never a short literal.
    if (in_.size() - pos_ < *n) fail(Cause::NeedMore, "the literal is cut off");
    std::string out(in_.substr(pos_, static_cast<size_t>(*n)));
    pos_ += static_cast<size_t>(*n);
    return out;
  }

  // The next literal read apart from the text.
  std::string take_literal(uint64_t n) {
    // Literals are matched strictly in order and by exact length. The entry taken is moved out of
    // the list and the count advances.
    if (next_literal_ >= literals_->size() || (*literals_)[next_literal_].size() != n)
      fail(Cause::Malformed, "the literal does not match its announcement");
    return std::move((*literals_)[next_literal_++]);
  }

  bool nil_next() {
    // Does not consume: callers step over the three bytes themselves. NIL in any letter case
    // counts only when the next byte cannot continue an atom, so "NILS" and "NIL[" are atoms.
    if (in_.size() - pos_ < 3) {
      // "NI" at the end could still become NIL or an atom: need more to tell.
      if (peek() == 'N' || peek() == 'n') fail(Cause::NeedMore, "the response is cut off");
      return false;
    }
    std::string_view w = in_.substr(pos_, 3);
    if (!ascii_iequals(w, "NIL")) return false;
    // Exactly "NIL" at the end could still grow into an atom, so the answer waits for more input.
    if (in_.size() - pos_ == 3) fail(Cause::NeedMore, "the response is cut off");
    return !atom_char(in_[pos_ + 3]) && in_[pos_ + 3] != '[';
  }

  ImapArg arg(size_t depth) {
    ImapArg a;
    // The first byte picks the kind. Anything that is not a list, string, literal or NIL is read
    // as an atom, with bracket runs included.
    char c = peek();
    if (c == '(') {
      a.type = ImapArg::Type::List;
      a.items = list(depth + 1);
    } else if (c == '"') {
      a.type = ImapArg::Type::Quoted;
      a.text = quoted();
    } else if (c == '{' || c == '~') {
      a.type = ImapArg::Type::Literal;
      a.text = literal();
    } else if (nil_next()) {
      pos_ += 3;
      a.type = ImapArg::Type::Nil;
    } else {
      a.type = ImapArg::Type::Atom;
      a.text = std::string(atom());
    }
    return a;
  }

  // "(" arg *(SP arg) ")"; the empty list "()" too.
  std::vector<ImapArg> list(size_t depth) {
    // Depth is checked before the "(" is read: with max_depth 64, a list reached at depth 65
    // fails. Items are separated by exactly one space; a second space makes the next item an empty
    // atom, which is Unexpected.
    if (depth > limits_.max_depth) fail(Cause::Malformed, "lists nested too deep");
    expect('(', "a list");
    std::vector<ImapArg> items;
    if (peek() == ')') {
      ++pos_;
      return items;
    }
    for (;;) {
      items.push_back(arg(depth));
      char c = peek();
      if (c == ')') {
        ++pos_;
        return items;
      }
      sp();
    }
  }

  // An astring: unlike an atom it may hold "]" (Dovecot sends Foo]Bar unquoted as a
  // mailbox name), and it has no literal8 form.
  std::string astring() {
    // Reads atom bytes and "]" with no bracket runs, so "Foo]Bar" is one name.
    char c = peek();
    if (c == '"') return quoted();
    if (c == '{') return literal();
    size_t start = pos_;
    for (;;) {
      c = peek();
      if (!atom_char(c) && c != ']') break;
      ++pos_;
    }
    if (pos_ == start) fail(Cause::Unexpected, "expected an astring");
    return std::string(in_.substr(start, pos_ - start));
  }

  std::optional<std::string> nstring() {
    // Unlike arg, an atom here is Unexpected; NIL gives none.
    char c = peek();
    if (c == '"') return quoted();
    if (c == '{' || c == '~') return literal();
    if (nil_next()) {
      pos_ += 3;
      return std::nullopt;
    }
    fail(Cause::Unexpected, "expected a string or NIL");
  }

  std::string_view digits() {
    // Scans the whole atom run before checking for digits, so "12abc" is Unexpected rather than
    // read as 12. Reaching the end of input gives NeedMore, since more digits may follow.
    size_t start = pos_;
    while (pos_ < in_.size() && atom_char(in_[pos_])) ++pos_;
    if (pos_ == in_.size()) fail(Cause::NeedMore, "the response is cut off");
    std::string_view d = in_.substr(start, pos_ - start);
    if (d.empty()) fail(Cause::Unexpected, "expected a number");
    for (char c : d) {
      if (c < '0' || c > '9') {
        pos_ = start;
        fail(Cause::Unexpected, "expected a number");
      }
    }
    return d;
  }

  uint32_t number() {
    size_t start = pos_;
    auto v = parse_imap_number(digits());
    if (!v) {
      pos_ = start;
      fail(Cause::Malformed, "number too large");
    }
    return *v;
  }

  uint32_t nz_number() {
    size_t start = pos_;
    auto d = digits();
    auto v = parse_imap_nz_number(d);
    if (!v) {
      pos_ = start;
      // All-zero text such as "0" or "000" is told apart from a value over 4294967295.
      fail(Cause::Malformed, d.find_first_not_of('0') == std::string_view::npos
                                 ? "zero where a positive number belongs"
                                 : "number too large");
    }
    return *v;
  }

  uint64_t number64() {
    size_t start = pos_;
    auto v = parse_imap_number64(digits());
    if (!v) {
      pos_ = start;
      fail(Cause::Malformed, "number too large");
    }
    return *v;
  }

  // Everything up to the line end (not included).
  std::string_view rest_of_line() {
    // Stops before CR or LF and leaves the line end unread. No line end yet in the input gives
    // NeedMore.
    size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] != '\r' && in_[pos_] != '\n') ++pos_;
    if (pos_ == in_.size()) fail(Cause::NeedMore, "the line is cut off");
    return in_.substr(start, pos_ - start);
  }

  // Skips to the end of the response however it is built: lines, and literals announced at
  // their ends. Returns the skipped text without the final line end.
  std::string_view skip_response() {
    // A line ending in an announcement is followed by its literal and another line. For "* STATUS
    // {3}\r\nabc (MESSAGES 2)\r\n", the first line announces 3 and those 3 bytes are stepped over.
    // The second line ends the response, and the returned text runs from the start through
    // "(MESSAGES 2)".
    size_t start = pos_;
    for (;;) {
      std::string_view line = rest_of_line();
      bool malformed = false;
      auto n = literal_announcement(line, malformed);
      if (malformed) fail(Cause::Malformed, "bad literal length");
      if (!n) {
        std::string_view text = in_.substr(start, pos_ - start);
        line_end();
        return text;
      }
      if (*n > limits_.max_literal) fail(Cause::Malformed, "literal larger than allowed");
      line_end();
      // Read apart, the literal bytes are absent from the input, so only the count advances. The
      // returned text then holds the announcement without the bytes.
      if (literals_) {
        // Skipped whole; a literal taken before a rewind counts the same.
        if (next_literal_ >= literals_->size())
          fail(Cause::Malformed, "the literal does not match its announcement");
        ++next_literal_;
        continue;
      }
      if (in_.size() - pos_ < *n) fail(Cause::NeedMore, "the literal is cut off");
      pos_ += static_cast<size_t>(*n);
    }
  }

  const ParserLimits& limits() const { return limits_; }

 private:
  std::string_view in_;
  const ParserLimits& limits_;
  std::vector<std::string>* literals_;
  size_t next_literal_ = 0;
  size_t pos_ = 0;
};

std::optional<StatusKind> status_kind(std::string_view word) {
  // Words match ignoring ASCII case; any other word gives none.
  if (ascii_iequals(word, "OK")) return StatusKind::Ok;
  if (ascii_iequals(word, "NO")) return StatusKind::No;
  if (ascii_iequals(word, "BAD")) return StatusKind::Bad;
  if (ascii_iequals(word, "PREAUTH")) return StatusKind::Preauth;
  if (ascii_iequals(word, "BYE")) return StatusKind::Bye;
  return std::nullopt;
}

// resp-text: ["[" code "]" SP] text, up to the line end (consumed). Lenient about a missing
// space or text, which several servers leave out.
void parse_resp_text(Cursor& c, StatusResponse& status) {
  // The text after any code is read by skip_response, so a literal announced at the end of a line
  // becomes part of the text. If parsing a code fails for any reason but NeedMore, the code is
  // read raw instead. NeedMore is rethrown so that a cut-off code is never mistaken for an
  // unreadable one.
  if (c.at_line_end()) {
    c.line_end();
    return;
  }
  c.sp();
  if (c.peek() == '[') {
    size_t open = c.pos();
    size_t mark = c.literal_mark();
    std::optional<ResponseCode> code;
    try {
      c.expect('[', "[");
      ResponseCode parsed;
      parsed.name = ascii_upper(c.atom(false));
      // Arguments follow the name after one space. Between arguments a space is optional, and the
      // loop runs until "]".
      if (c.peek() == ' ') {
        c.sp();
        while (c.peek() != ']') {
          parsed.args.push_back(c.arg(0));
          if (c.peek() == ' ') c.sp();
        }
      }
      c.expect(']', "]");
      code = std::move(parsed);
    } catch (const Failure& f) {
      if (f.error.cause == Cause::NeedMore) throw;
    }
    // For "[X-Y a)b] hi", the ")" stops the argument parse. The raw path then finds "]" at offset
    // 8 of the rest, takes the name X-Y and one atom argument "a)b", and resumes just past the
    // "]"; the text becomes hi.
    if (!code) {
      // A code this parser cannot read: its text up to "]" becomes one atom argument. Without
      // a "]" on the line there is no code, and everything is text.
      c.rewind(open, mark);
      std::string_view rest = c.rest_of_line();
      size_t close = rest.find(']');
      if (close != std::string_view::npos) {
        std::string_view inside = rest.substr(1, close - 1);
        size_t space = inside.find(' ');
        ResponseCode raw;
        raw.name = ascii_upper(inside.substr(0, space));
        if (space != std::string_view::npos) {
          raw.args.push_back(ImapArg{ImapArg::Type::Atom, std::string(inside.substr(space + 1)), {}});
        }
        code = std::move(raw);
        // The cursor already stands back at the mark, and reading a single line takes no literals,
        // so only the position moves.
        c.rewind(open + close + 1);
      } else {
        c.rewind(open, mark);
      }
    }
    if (code) {
      status.code = std::move(code);
      // One space between the code and the text is dropped; a code followed directly by the line
      // end leaves the text empty.
      if (c.peek() == ' ') c.sp();
    }
  }
  // The text runs to the end of the response: a line ending in "{n}" announces a literal
  // that belongs to it, as the framing reads it.
  status.text = std::string(c.skip_response());
}

std::vector<std::string> atom_texts(const std::vector<ImapArg>& items) {
  // Nested lists are dropped. A NIL item gives empty text, and quoted strings and literals keep
  // their text.
  std::vector<std::string> out;
  for (const ImapArg& a : items) {
    if (a.type == ImapArg::Type::List) continue;
    out.push_back(a.text);
  }
  return out;
}

void parse_fetch(Cursor& c, FetchItem& item) {
  // Each item is a key atom read with bracket runs, so "BODY[HEADER.FIELDS (FROM)]<0>" is one key,
  // upper-cased; then come one space and the value. Items are separated by single spaces until
  // ")". Unknown items are read as one generic argument and dropped, so lists and literals inside
  // them are stepped over whole.
  c.expect('(', "the FETCH data list");
  if (c.peek() == ')') {
    c.expect(')', ")");
    return;
  }
  for (;;) {
    std::string key = ascii_upper(c.atom());
    c.sp();
    if (key == "UID") {
      item.uid = c.nz_number();
    } else if (key == "FLAGS") {
      if (c.peek() != '(') c.fail(Cause::Unexpected, "expected the flag list");
      item.flags = atom_texts(c.list(1));
    } else if (key == "INTERNALDATE") {
      item.internal_date = c.nstring();
    } else if (key == "RFC822.SIZE") {
      item.rfc822_size = c.number64();
    } else if (key == "RFC822") {
      item.rfc822 = c.nstring();
    } else if (key == "RFC822.HEADER") {
      item.rfc822_header = c.nstring();
    } else if (key == "RFC822.TEXT") {
      item.rfc822_text = c.nstring();
    } else if (key.rfind("BODY[", 0) == 0 || key.rfind("BINARY[", 0) == 0) {
      // The name is the text between the first "[" and the next "]", so "BODY[1.MIME]<0>" gives
      // "1.MIME" and the origin is dropped. BINARY sections get a "BINARY:" prefix, so "BINARY[1]"
      // gives "BINARY:1" and never shares a name with a BODY section. A repeated section is
      // appended again, not replaced.
      size_t open = key.find('[');
      size_t close = key.find(']', open);
      if (close == std::string::npos) c.fail(Cause::Malformed, "bad section");
      std::string name = key.substr(open + 1, close - open - 1);
      if (key[0] == 'B' && key[1] == 'I') name = "BINARY:" + name;
      item.sections.emplace_back(std::move(name), c.nstring());
    } else {
      (void)c.arg(1);  // ENVELOPE, BODYSTRUCTURE, MODSEQ, X-GM-LABELS, ...
    }
    if (c.peek() == ')') {
      c.expect(')', ")");
      return;
    }
    c.sp();
  }
}

MailboxListEntry parse_list(Cursor& c) {
  // The delimiter must be a quoted string or NIL; NIL is stepped over as an atom and leaves the
  // delimiter none. The name is an astring, and any extended data after it is read as generic
  // arguments and dropped before the line end.
  MailboxListEntry e;
  c.sp();
  if (c.peek() != '(') c.fail(Cause::Unexpected, "expected the attribute list");
  e.attributes = atom_texts(c.list(1));
  c.sp();
  if (c.peek() == '"') {
    e.delimiter = c.quoted();
  } else if (c.nil_next()) {
    c.atom();
  } else {
    c.fail(Cause::Unexpected, "expected the hierarchy delimiter");
  }
  c.sp();
  e.name = c.astring();
  // Extended data (RFC 5258), if any, is not needed.
  while (c.peek() == ' ') {
    c.sp();
    (void)c.arg(1);
  }
  c.line_end();
  return e;
}

Response parse_untagged(Cursor& c) {
  // A response starting with a digit is a numbered one. EXISTS and RECENT accept 0, EXPUNGE and
  // FETCH refuse it as Malformed, and any other keyword is skipped whole with its number kept.
  // Otherwise the keyword picks the form, and the status words accepted here include PREAUTH and
  // BYE.
  Response r;
  r.type = Response::Type::Untagged;
  c.sp();
  char first = c.peek();
  if (first >= '0' && first <= '9') {
    uint32_t n = c.number();
    c.sp();
    std::string word = ascii_upper(c.atom(false));
    if (word == "EXISTS" || word == "RECENT") {
      c.line_end();
      r.data = CountData{word == "EXISTS" ? CountData::Kind::Exists : CountData::Kind::Recent, n};
      return r;
    }
    if (word == "EXPUNGE" || word == "FETCH") {
      if (n == 0) c.fail(Cause::Malformed, "message number 0");
      if (word == "EXPUNGE") {
        c.line_end();
        r.data = CountData{CountData::Kind::Expunge, n};
        return r;
      }
      FetchData f;
      f.item.seq = n;
      c.sp();
      parse_fetch(c, f.item);
      c.line_end();
      r.data = std::move(f);
      return r;
    }
    OtherUntagged o{word, n, {}};
    o.rest = std::string(c.skip_response());
    r.data = std::move(o);
    return r;
  }

  std::string word = ascii_upper(c.atom(false));
  if (auto kind = status_kind(word)) {
    StatusResponse s;
    s.kind = *kind;
    parse_resp_text(c, s);
    r.data = std::move(s);
    return r;
  }
  if (word == "CAPABILITY") {
    CapabilityData caps;
    // A trailing space before the line end is tolerated; each capability is kept as spelled.
    while (!c.at_line_end()) {
      c.sp();
      if (c.at_line_end()) break;  // a trailing space
      caps.capabilities.emplace_back(c.atom(false));
    }
    c.line_end();
    r.data = std::move(caps);
    return r;
  }
  if (word == "LIST" || word == "LSUB") {
    r.data = parse_list(c);
    return r;
  }
  if (word == "FLAGS") {
    c.sp();
    if (c.peek() != '(') c.fail(Cause::Unexpected, "expected the flag list");
    FlagsData f{atom_texts(c.list(1))};
    c.line_end();
    r.data = std::move(f);
    return r;
  }
  if (word == "SEARCH") {
    SearchData s;
    // An empty result gives an empty list. Parenthesised items are dropped, and every other item
    // must be a nonzero number.
    while (!c.at_line_end()) {
      c.sp();
      if (c.at_line_end()) break;
      if (c.peek() == '(') {
        (void)c.arg(1);  // (MODSEQ n) of CONDSTORE
        continue;
      }
      s.numbers.push_back(c.nz_number());
    }
    c.line_end();
    r.data = std::move(s);
    return r;
  }
  OtherUntagged o{word, std::nullopt, {}};
  o.rest = std::string(c.skip_response());
  r.data = std::move(o);
  return r;
}

}  // namespace

namespace {

Expected<ParsedResponse, ParseError> parse_with(Cursor& c) {
  // On success, consumed is the position just past the final line end. A tagged response takes its
  // tag as an atom read without bracket runs, and only OK, NO or BAD may follow it.
  try {
    Response r;
    char first = c.peek();
    if (first == '+') {
      c.expect('+', "+");
      r.type = Response::Type::Continuation;
      // The space after "+" is optional; "+\r\n" gives an empty continuation.
      if (c.peek() == ' ') c.sp();
      r.continuation = std::string(c.skip_response());
    } else if (first == '*') {
      c.expect('*', "*");
      r = parse_untagged(c);
    } else {
      r.type = Response::Type::Tagged;
      r.tag = std::string(c.atom(false));
      c.sp();
      std::string_view word = c.atom(false);
      auto kind = status_kind(word);
      if (!kind || *kind == StatusKind::Preauth || *kind == StatusKind::Bye) {
        c.fail(Cause::Unexpected, "a tagged response must be OK, NO or BAD");
      }
      r.status.kind = *kind;
      parse_resp_text(c, r.status);
    }
    return ParsedResponse{std::move(r), c.pos()};
  } catch (const Failure& f) {
    return f.error;
  }
}

}  // namespace

Expected<ParsedResponse, ParseError> parse_response(std::string_view input,
                                                    const ParserLimits& limits) {
  // Literals are read from the input itself.
  Cursor c(input, limits);
  return parse_with(c);
}

Expected<ParsedResponse, ParseError> parse_response(std::string_view input,
                                                    std::vector<std::string>& literals,
                                                    const ParserLimits& limits) {
  // Literals taken into the response are moved out of the list, so those entries are left
  // moved-from.
  Cursor c(input, limits, &literals);
  return parse_with(c);
}

}  // namespace ormel
