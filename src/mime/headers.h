#pragma once
// Message headers with typed values, read through GMime. Shared by the header fetch of the
// synchronisation (message list rows) and by the message view, the reply builder and the
// draft reader, so that a header means the same everywhere: in particular Message-ID,
// In-Reply-To and References go through the one routine decode_message_ids, so the
// identifier stored for a message and the one a reply to it carries compare equal.
//
// Everything here is a pure function of its arguments and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

typedef struct _GMimeHeaderList GMimeHeaderList;
typedef struct _GMimeParser GMimeParser;
typedef struct _GMimeStream GMimeStream;
typedef struct _GByteArray GByteArray;

namespace ormel {

// One person of an address header: both parts trimmed of white space; addr never empty.
struct MailAddress {
  std::string name;
  std::string addr;
  bool operator==(const MailAddress&) const = default;
};

// A mailbox as the parser read it (RFC 2047 names decoded), not trimmed; empty when absent.
struct HeaderMailbox {
  std::string name;
  std::string addr;
};

// A group ("Friends: a@x, b@y;"). Mailboxes outside any group in a list that also holds
// groups are kept, in order, as groups without a name.
struct HeaderGroup {
  std::string name;
  std::vector<HeaderMailbox> members;
};

// Content-Type ("type/subtype; attributes") or Content-Disposition ("type; attributes").
// Type and subtype as written (letter case kept); attributes with RFC 2231 and 2047 decoded.
struct HeaderContentType {
  std::string type;
  std::optional<std::string> subtype;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// A date-time header as seconds since 1970 (UTC), its zone offset applied.
struct HeaderDate {
  int64_t seconds = 0;
};

// The typed value of one header. Which type a header gets depends on its name: address
// headers (From, To, Cc, ...) give mailboxes or groups, identifier headers (Message-ID,
// In-Reply-To, References, ...) a text for one identifier and a text list for several, Date a
// date-time, Content-Type and Content-Disposition a content type, Keywords a text list, and
// every other header its decoded text. A value that cannot be read as its type is empty.
struct HeaderValue {
  using Mailboxes = std::vector<HeaderMailbox>;
  using Groups = std::vector<HeaderGroup>;
  using Texts = std::vector<std::string>;
  std::variant<std::monostate, Mailboxes, Groups, std::string, Texts, HeaderDate,
               HeaderContentType>
      data;

  bool empty() const { return std::holds_alternative<std::monostate>(data); }
  bool is_address() const {
    return std::holds_alternative<Mailboxes>(data) || std::holds_alternative<Groups>(data);
  }
  const std::string* text() const { return std::get_if<std::string>(&data); }
  const Texts* texts() const { return std::get_if<Texts>(&data); }
  const HeaderDate* date() const { return std::get_if<HeaderDate>(&data); }
  const HeaderContentType* content_type() const { return std::get_if<HeaderContentType>(&data); }
};

// A header as it stands in the message: name as written, value raw (folded, undecoded).
struct RawHeader {
  std::string name;
  std::string value;
};

class HeaderBlock;

// One MIME parser and memory stream, set up once and reset for each header section: for a
// batch of sections (the header fetch's chunks). Not for use by two threads at once.
class HeaderParser {
 public:
  HeaderParser();
  ~HeaderParser();
  HeaderParser(const HeaderParser&) = delete;
  HeaderParser& operator=(const HeaderParser&) = delete;

  // As HeaderBlock::parse.
  std::optional<HeaderBlock> parse(std::string_view bytes);

 private:
  GByteArray* bytes_;
  GMimeStream* stream_;
  GMimeParser* parser_;
};

// The headers of a message or part, in message order.
class HeaderBlock {
 public:
  HeaderBlock() = default;
  explicit HeaderBlock(std::vector<RawHeader> headers) : headers_(std::move(headers)) {}

  // Reads a header section (or the head of a whole message, up to the blank line) with the
  // MIME parser. None when the parser cannot read it: empty input, or input that does not
  // start with a header.
  static std::optional<HeaderBlock> parse(std::string_view bytes);
  // The headers of a part or message GMime has parsed already.
  static HeaderBlock from_gmime(GMimeHeaderList* list);

  const std::vector<RawHeader>& headers() const { return headers_; }
  // The last occurrence of the header (name compared ignoring ASCII case); null when absent.
  const RawHeader* last(std::string_view name) const;
  // The typed value of the last occurrence; none when the header is absent.
  std::optional<HeaderValue> value(std::string_view name) const;

 private:
  std::vector<RawHeader> headers_;
};

// Types a raw header value by the header's name (see HeaderValue).
HeaderValue typed_header_value(std::string_view name, std::string_view raw_value);

// The message identifiers of a Message-ID, In-Reply-To or References value, in order, each
// without angle brackets and without white space. Identifiers in angle brackets are taken
// when there are any (comments and other words around them are dropped); a value without
// brackets is read as bare words. Empty identifiers ("<>") are left out. Idempotent on its
// own output: decode_message_ids("<" + id + ">") gives {id} for every id it returns, which
// keeps a reply's In-Reply-To equal to the stored Message-ID it answers.
std::vector<std::string> decode_message_ids(std::string_view raw_value);

// The first identifier of a whole message's Message-ID (as decode_message_ids gives it);
// empty when it has none. Only the head, up to the first empty line, is read: the body of a
// large message is never copied.
std::string message_id_of(std::string_view message);

// The head of a whole message: up to and with the line end before the first empty line
// (CR LF or bare line feeds); the whole text when there is none, nothing when it starts empty.
std::string_view message_head(std::string_view message);

// An unstructured value unfolded and with RFC 2047 encoded words decoded (as UTF-8).
std::string decode_header_text(std::string_view raw_value);

// The text as RFC 2047 encoded words alone (UTF-8, Base64, whole characters, at most 75
// characters each, joined by spaces), so that decode_header_text gives back exactly the text,
// even one that looks like an encoded word itself. Empty text: nothing.
std::string encode_header_words(std::string_view text);

// Header text on one line: every control character but the tab becomes a space (a line break
// could end the header and start another).
std::string one_line(std::string_view text);

// Walks the addresses of an address value one at a time (groups flattened in order).
class AddressCursor {
 public:
  explicit AddressCursor(const HeaderValue& value) : value_(&value) {}

 private:
  friend std::optional<MailAddress> next_named_address(AddressCursor& cursor);
  const HeaderValue* value_;
  size_t group_ = 0;
  size_t member_ = 0;
};

// The next address with a non-empty address part, both parts trimmed; none at the end.
std::optional<MailAddress> next_named_address(AddressCursor& cursor);

// Every address of an address value in header order, group members flattened in group order,
// names and addresses trimmed, entries without an address left out. Nothing, or a value that
// is not an address value, gives an empty list.
std::vector<MailAddress> collect_addresses(const HeaderValue* value);
inline std::vector<MailAddress> collect_addresses(const std::optional<HeaderValue>& value) {
  return collect_addresses(value ? &*value : nullptr);
}

// Every item of a text list, the one text of a text value, else an empty list; unchanged.
std::vector<std::string> header_texts(const HeaderValue* value);
inline std::vector<std::string> header_texts(const std::optional<HeaderValue>& value) {
  return header_texts(value ? &*value : nullptr);
}

// The text of a header: a single text, or the last item of a text list; none otherwise.
std::optional<std::string> header_text(const std::optional<HeaderValue>& value);

}  // namespace ormel
