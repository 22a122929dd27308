/*
 * Reads message and part headers through GMime and gives their values types chosen by header name:
 * address lists become mailboxes or groups, identifier headers id lists, dates Unix seconds,
 * content types a type, subtype and parameters, and anything else RFC 2047-decoded text.
 * HeaderBlock keeps the raw headers in message order and types one only when value() asks, using
 * the last header of that name; HeaderParser does the same parse with one reusable GMime parser.
 * collect_addresses, header_text and header_texts flatten typed values for callers, while
 * encode_header_words and one_line prepare text for writing headers.
 */
#include "mime/headers.h"

#include <gmime/gmime.h>

#include <memory>

#include "mime/gmime_setup.h"
#include "smtp/smtp_text.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

// ASCII case-insensitive comparison: "message-id" matches "Message-ID"; bytes outside A-Z must
// match exactly.
bool name_is(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name_is(name, n)) return true;
  }
  return false;
}

// Copies a g_malloc'd string and frees it.
std::string take_gstring(char* p) {
  // A null pointer gives an empty string.
  std::string out = p ? std::string(p) : std::string();
  g_free(p);
  return out;
}

bool is_fws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Line breaks are removed, not replaced, and the white space that follows them stays: "a\r\n b"
// becomes "a b".
std::string unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r' && c != '\n') out += c;
  }
  // Leading and trailing folding white space is no part of the value.
  size_t b = 0, e = out.size();
  while (b < e && is_fws(out[b])) ++b;
  while (e > b && is_fws(out[e - 1])) --e;
  return out.substr(b, e - b);
}

HeaderValue address_value(std::string_view raw) {
  ensure_gmime();
  std::string text(raw);
  // GMime parses the whole list; a null list means nothing usable and gives an empty HeaderValue.
  InternetAddressList* list = internet_address_list_parse(nullptr, text.c_str());
  if (!list) return {};
  // The list is released on every return path below.
  std::unique_ptr<InternetAddressList, void (*)(gpointer)> owner(list, g_object_unref);

  auto mailbox_of = [](InternetAddress* a) {
    HeaderMailbox m;
    if (const char* name = internet_address_get_name(a)) m.name = name;
    if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))
      m.addr = addr;
    return m;
  };
  // Members of a group, nested groups flattened into it.
  auto add_members = [&](auto& self, InternetAddressList* members, HeaderGroup& group) -> void {
    if (!members) return;
    int n = internet_address_list_length(members);
    for (int i = 0; i < n; ++i) {
      InternetAddress* a = internet_address_list_get_address(members, i);
      if (INTERNET_ADDRESS_IS_GROUP(a)) {
        // A nested group adds its mailboxes to the outer group; its own name is dropped.
        self(self, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), group);
      } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        group.members.push_back(mailbox_of(a));
      }
    }
  };

  // A header without any group gives a flat Mailboxes value; one group anywhere switches the whole
  // value to Groups.
  int n = internet_address_list_length(list);
  bool has_group = false;
  for (int i = 0; i < n; ++i) {
    if (INTERNET_ADDRESS_IS_GROUP(internet_address_list_get_address(list, i))) has_group = true;
  }
  if (n == 0) return {};
  if (!has_group) {
    HeaderValue::Mailboxes boxes;
    for (int i = 0; i < n; ++i) {
      InternetAddress* a = internet_address_list_get_address(list, i);
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) boxes.push_back(mailbox_of(a));
    }
    return HeaderValue{std::move(boxes)};
  }
  HeaderValue::Groups groups;
  bool loose_open = false;  // the last group is an unnamed one collecting loose mailboxes
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      HeaderGroup g;
      if (const char* name = internet_address_get_name(a)) g.name = name;
      add_members(add_members, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), g);
      groups.push_back(std::move(g));
      loose_open = false;
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      // Loose mailboxes go into an unnamed group, a fresh one after each named group, so order is
      // kept: "a@x, Team: b@x;, c@x" gives unnamed {a@x}, Team {b@x}, unnamed {c@x}.
      if (!loose_open) {
        groups.emplace_back();
        loose_open = true;
      }
      groups.back().members.push_back(mailbox_of(a));
    }
  }
  return HeaderValue{std::move(groups)};
}

HeaderValue id_value(std::string_view raw) {
  std::vector<std::string> ids = decode_message_ids(raw);
  if (ids.empty()) return {};
  // One id is a single text, several a list; header_text reads either form.
  if (ids.size() == 1) return HeaderValue{std::move(ids[0])};
  return HeaderValue{std::move(ids)};
}

HeaderValue date_value(std::string_view raw) {
  ensure_gmime();
  std::string text = unfold(raw);
  GDateTime* dt = g_mime_utils_header_decode_date(text.c_str());
  if (!dt) return {};
  // Only the Unix seconds are kept; an unparsable date gives an empty value.
  HeaderDate d{g_date_time_to_unix(dt)};
  g_date_time_unref(dt);
  return HeaderValue{d};
}

// Example: "text/html; charset=utf-8" gives type "text", subtype "html" and the attribute
// (charset, utf-8). With with_subtype false, as for Content-Disposition, everything before the
// first ";" is the type.
HeaderValue content_type_value(std::string_view raw, bool with_subtype) {
  ensure_gmime();
  std::string text = unfold(raw);
  size_t semi = text.find(';');
  std::string main = trim_white_space(text.substr(0, semi));
  HeaderContentType ct;
  if (with_subtype) {
    size_t slash = main.find('/');
    ct.type = trim_white_space(main.substr(0, slash));
    if (slash != std::string::npos) {
      std::string sub = trim_white_space(main.substr(slash + 1));
      if (!sub.empty()) ct.subtype = std::move(sub);
    }
  } else {
    ct.type = main;
  }
  // An empty type makes the whole value empty, and the parameters are then not read.
  if (ct.type.empty()) return {};
  if (semi != std::string::npos) {
    // GMime parses the parameters from just after the first ";"; names or values it leaves null
    // become empty strings.
    GMimeParamList* params = g_mime_param_list_parse(nullptr, text.c_str() + semi + 1);
    if (params) {
      int n = g_mime_param_list_length(params);
      for (int i = 0; i < n; ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(params, i);
        const char* name = g_mime_param_get_name(p);
        const char* value = g_mime_param_get_value(p);
        ct.attributes.emplace_back(name ? name : "", value ? value : "");
      }
      g_object_unref(params);
    }
  }
  return HeaderValue{std::move(ct)};
}

HeaderValue keywords_value(std::string_view raw) {
  std::string text = decode_header_text(raw);
  HeaderValue::Texts words;
  size_t start = 0;
  // The <= lets a trailing comma reach the end: "a, ,b," gives ["a", "b"], with blank entries
  // dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string word = trim_white_space(
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start));
    if (!word.empty()) words.push_back(std::move(word));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (words.empty()) return {};
  return HeaderValue{std::move(words)};
}

// A comment "( ... )" starting at s[pos] == '('; returns the position after it.
size_t skip_comment(std::string_view s, size_t pos) {
  // depth counts nesting, so "(a (b) c)" is skipped whole; a backslash skips the next character,
  // and an unclosed comment runs to the end.
  int depth = 0;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '\\') {
      ++pos;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return pos + 1;
    }
  }
  return pos;
}

// An identifier without white space and without angle brackets at its ends.
std::string clean_id(std::string_view raw) {
  // White space is removed anywhere, then brackets at the ends: "< a@b >" becomes "a@b".
  std::string id;
  for (char c : raw) {
    if (!is_fws(c)) id += c;
  }
  size_t b = 0, e = id.size();
  while (b < e && (id[b] == '<' || id[b] == '>')) ++b;
  while (e > b && (id[e - 1] == '<' || id[e - 1] == '>')) --e;
  return id.substr(b, e - b);
}

}  // namespace

std::vector<std::string> decode_message_ids(std::string_view raw) {
  std::vector<std::string> bracketed;
  std::vector<std::string> bare;
  size_t pos = 0;
  while (pos < raw.size()) {
    char c = raw[pos];
    // Separators and stray closing brackets are skipped.
    if (is_fws(c) || c == ',' || c == '>') {
      ++pos;
    } else if (c == '(') {
      pos = skip_comment(raw, pos);
    } else if (c == '<') {
      // A "<" with no closing ">" takes the rest of the text as its id.
      size_t end = raw.find('>', pos + 1);
      std::string_view inside =
          raw.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos
                                                            : end - pos - 1);
      std::string id = clean_id(inside);
      if (!id.empty()) bracketed.push_back(std::move(id));
      pos = end == std::string_view::npos ? raw.size() : end + 1;
    } else {
      // A bare word ends at white space, a bracket, a comment or a comma; "x@y z@w" gives both as
      // ids when nothing is bracketed.
      size_t end = pos;
      while (end < raw.size() && !is_fws(raw[end]) && raw[end] != '<' && raw[end] != '>' &&
             raw[end] != '(' && raw[end] != ',') {
        ++end;
      }
      std::string id = clean_id(raw.substr(pos, end - pos));
      if (!id.empty()) bare.push_back(std::move(id));
      pos = end;
    }
  }
  // Words beside bracketed identifiers ("Your message of ... <id>") are prose, not ids.
  return bracketed.empty() ? bare : bracketed;
}

std::string_view message_head(std::string_view message) {
  // The head ends at the first empty line, with CR LF or bare line feeds.
  if (message.starts_with('\n') || message.starts_with("\r\n")) return {};
  for (size_t lf = message.find('\n'); lf != std::string_view::npos; lf = message.find('\n', lf + 1)) {
    const std::string_view next = message.substr(lf + 1);
    // The returned head includes the line break before the empty line: "A: 1\r\n\r\nbody" gives
    // "A: 1\r\n". A message starting with an empty line has an empty head; one with no empty line
    // is all head.
    if (next.starts_with('\n') || next.starts_with("\r\n")) return message.substr(0, lf + 1);
  }
  return message;
}

std::string message_id_of(std::string_view message) {
  // Only the head is parsed, so the body is never read; without a head or a Message-ID the result
  // is empty, of several Message-ID headers the last is used, and of several ids in it the first.
  auto block = HeaderBlock::parse(message_head(message));
  const RawHeader* header = block ? block->last("Message-ID") : nullptr;
  if (!header) return {};
  auto ids = decode_message_ids(header->value);
  return ids.empty() ? std::string() : ids.front();
}

std::string decode_header_text(std::string_view raw) {
  ensure_gmime();
  std::string text = unfold(raw);
  // GMime decodes RFC 2047 encoded words after unfolding; a null result becomes empty text.
  return take_gstring(g_mime_utils_header_decode_text(nullptr, text.c_str()));
}

std::string encode_header_words(std::string_view text) {
  // "=?utf-8?b?" and "?=" around at most 60 Base64 characters: 45 bytes a word, at most 75
  // characters, each word whole characters (a decoder may convert word by word).
  constexpr size_t WORD_BYTES = 45;
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size()) {
      char32_t c = 0;
      size_t len = decode_utf8_at(text, end, c);
      if (len == 0) len = 1;  // not UTF-8: a byte of its own
      // A word closes when the next character would take it past 45 bytes, unless the word is
      // still empty. 45 bytes make 60 Base64 characters, so with the 12 characters around them a
      // word is 72 long; 50 ASCII bytes give two words of 45 and 5 bytes joined by a space, and
      // empty text gives empty output.
      if (end + len - pos > WORD_BYTES && end > pos) break;
      end += len;
    }
    if (!out.empty()) out += ' ';
    out += "=?utf-8?b?" + base64_encode(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Every control byte except tab, and DEL, becomes a space, so the length is kept: "a\r\nb"
    // becomes "a  b".
    if ((u < 0x20 && c != '\t') || u == 0x7F) c = ' ';
  }
  return out;
}

HeaderValue typed_header_value(std::string_view name, std::string_view raw) {
  // Names compare case-insensitively; the header's name as stored picks the type.
  if (name_in(name, {"From", "Sender", "Reply-To", "To", "Cc", "Bcc", "Resent-From",
                     "Resent-Sender", "Resent-To", "Resent-Cc", "Resent-Bcc"})) {
    return address_value(raw);
  }
  if (name_in(name, {"Message-ID", "In-Reply-To", "References", "Resent-Message-ID",
                     "Content-ID"})) {
    return id_value(raw);
  }
  if (name_in(name, {"Date", "Resent-Date"})) return date_value(raw);
  if (name_is(name, "Content-Type")) return content_type_value(raw, true);
  if (name_is(name, "Content-Disposition")) return content_type_value(raw, false);
  if (name_is(name, "Keywords")) return keywords_value(raw);
  // Any other header is RFC 2047-decoded text.
  return HeaderValue{decode_header_text(raw)};
}

namespace {

// A part, not a message: GMime then keeps every header, Content-* included, in one list in
// message order.
std::optional<HeaderBlock> construct_headers(GMimeParser* parser) {
  GMimeObject* part = g_mime_parser_construct_part(parser, nullptr);
  if (!part) return std::nullopt;
  HeaderBlock block = HeaderBlock::from_gmime(g_mime_object_get_header_list(part));
  g_object_unref(part);
  return block;
}

}  // namespace

std::optional<HeaderBlock> HeaderBlock::parse(std::string_view bytes) {
  // Empty input gives no block rather than an empty one.
  if (bytes.empty()) return std::nullopt;
  ensure_gmime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  std::optional<HeaderBlock> block = construct_headers(parser);
  g_object_unref(parser);
  return block;
}

HeaderParser::HeaderParser() {
  ensure_gmime();
  bytes_ = g_byte_array_new();
  // The stream reads the array in place; the array stays ours.
  stream_ = g_mime_stream_mem_new_with_byte_array(bytes_);
  // Owner FALSE, so releasing the stream does not free bytes_; the destructor frees it last, after
  // the parser and the stream that read it.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_), FALSE);
  parser_ = g_mime_parser_new();
}

HeaderParser::~HeaderParser() {
  g_object_unref(parser_);
  g_object_unref(stream_);
  g_byte_array_unref(bytes_);
}

std::optional<HeaderBlock> HeaderParser::parse(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // The order matters: the new bytes replace the old ones, the stream goes back to its start, and
  // only then is the parser set on it again, so each parse reads this call's bytes from the
  // beginning.
  g_byte_array_set_size(bytes_, 0);
  g_byte_array_append(bytes_, reinterpret_cast<const guint8*>(bytes.data()),
                      static_cast<guint>(bytes.size()));
  g_mime_stream_reset(stream_);
  g_mime_parser_init_with_stream(parser_, stream_);
  return construct_headers(parser_);
}

HeaderBlock HeaderBlock::from_gmime(GMimeHeaderList* list) {
  std::vector<RawHeader> headers;
  if (!list) return HeaderBlock{};
  int n = g_mime_header_list_get_count(list);
  // A negative count is treated as zero for the reservation.
  headers.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* value = g_mime_header_get_raw_value(h);
    // Raw values are kept undecoded; nulls become empty strings.
    headers.push_back({name ? name : "", value ? value : ""});
  }
  return HeaderBlock(std::move(headers));
}

const RawHeader* HeaderBlock::last(std::string_view name) const {
  // Searched from the end, so of repeated headers the last one wins.
  for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
    if (name_is(it->name, name)) return &*it;
  }
  return nullptr;
}

std::optional<HeaderValue> HeaderBlock::value(std::string_view name) const {
  const RawHeader* h = last(name);
  if (!h) return std::nullopt;
  // Typed afresh on every call; nothing is cached.
  return typed_header_value(h->name, h->value);
}

std::optional<MailAddress> next_named_address(AddressCursor& c) {
  // The cursor remembers group_ and member_ between calls, so each call returns the next address.
  const HeaderValue& v = *c.value_;
  auto accept = [](const HeaderMailbox& m) -> std::optional<MailAddress> {
    MailAddress a{trim_white_space(m.name), trim_white_space(m.addr)};
    // Mailboxes whose address is empty after trimming are skipped, not returned.
    if (a.addr.empty()) return std::nullopt;
    return a;
  };
  if (const auto* boxes = std::get_if<HeaderValue::Mailboxes>(&v.data)) {
    while (c.member_ < boxes->size()) {
      if (auto a = accept((*boxes)[c.member_++])) return a;
    }
    return std::nullopt;
  }
  if (const auto* groups = std::get_if<HeaderValue::Groups>(&v.data)) {
    while (c.group_ < groups->size()) {
      const auto& members = (*groups)[c.group_].members;
      while (c.member_ < members.size()) {
        if (auto a = accept(members[c.member_++])) return a;
      }
      // At the end of a group, move to the next group's first member.
      ++c.group_;
      c.member_ = 0;
    }
  }
  return std::nullopt;
}

std::vector<MailAddress> collect_addresses(const HeaderValue* value) {
  std::vector<MailAddress> out;
  // Absent or non-address values give an empty list.
  if (!value || !value->is_address()) return out;
  AddressCursor cursor(*value);
  while (auto a = next_named_address(cursor)) out.push_back(std::move(*a));
  return out;
}

std::vector<std::string> header_texts(const HeaderValue* value) {
  if (!value) return {};
  // A single text becomes a one-element list; a list is copied.
  if (const auto* t = value->text()) return {*t};
  if (const auto* list = value->texts()) return *list;
  return {};
}

std::optional<std::string> header_text(const std::optional<HeaderValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* t = value->text()) return *t;
  // From a list, the last entry is taken, so for References it is the last id.
  if (const auto* list = value->texts(); list && !list->empty()) return list->back();
  return std::nullopt;
}

}  // namespace ormel
