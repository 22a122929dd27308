#pragma once
// What an IMAP server says, as the parser hands it on: one record per response (a tagged
// completion, an untagged response or a continuation request).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/utf8_text.h"

namespace ormel {

// One token of the generic grammar: atoms (flags, keywords, numbers), strings (quoted or
// literal, already unescaped), NIL and parenthesised lists.
struct ImapArg {
  enum class Type { Atom, Quoted, Literal, Nil, List };
  Type type = Type::Atom;
  std::string text;            // Atom, Quoted, Literal
  std::vector<ImapArg> items;  // List

  bool is_string() const { return type == Type::Quoted || type == Type::Literal; }
  // A string or an atom (IMAP's astring).
  bool is_astring() const { return is_string() || type == Type::Atom; }
  bool operator==(const ImapArg&) const = default;
};

// [NAME args] of a status response; the name is upper-cased (ALREADYEXISTS, UIDVALIDITY,
// TRYCREATE, PERMANENTFLAGS, ...).
struct ResponseCode {
  std::string name;
  std::vector<ImapArg> args;
  bool operator==(const ResponseCode&) const = default;
};

enum class StatusKind { Ok, No, Bad, Preauth, Bye };

// OK, NO, BAD, PREAUTH or BYE with its optional code and human-readable text.
struct StatusResponse {
  StatusKind kind = StatusKind::Ok;
  std::optional<ResponseCode> code;
  std::string text;
};

// * CAPABILITY atom...  (as the server spelled them)
struct CapabilityData {
  std::vector<std::string> capabilities;
};

// * LIST (attributes) delimiter name. Attributes are passed on as the server spelled them;
// the delimiter is none for NIL; the name is raw (modified UTF-7, not decoded).
struct MailboxListEntry {
  std::vector<std::string> attributes;
  std::optional<std::string> delimiter;
  std::string name;
  bool operator==(const MailboxListEntry&) const = default;
};

// * FLAGS (flag...)
struct FlagsData {
  std::vector<std::string> flags;
};

// * n EXISTS / * n RECENT / * n EXPUNGE
struct CountData {
  enum class Kind { Exists, Recent, Expunge };
  Kind kind = Kind::Exists;
  uint32_t number = 0;
};

// * SEARCH n...  (numbers only; a trailing (MODSEQ n) is left out)
struct SearchData {
  std::vector<uint32_t> numbers;
};

// The data of one * n FETCH (...) response.
struct FetchItem {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;  // as the server wrote it
  std::optional<uint64_t> rfc822_size;
  // Body sections by their upper-cased section text without origin ("" for BODY[],
  // "HEADER", "1.MIME", ...); none for NIL.
  std::vector<std::pair<std::string, std::optional<std::string>>> sections;
  std::optional<std::string> rfc822;         // RFC822 (the whole message)
  std::optional<std::string> rfc822_header;  // RFC822.HEADER
  std::optional<std::string> rfc822_text;    // RFC822.TEXT

  // The data of BODY[section]; null when absent or NIL.
  const std::string* section(std::string_view name) const;
  // The whole raw message: BODY[], else RFC822; null when neither.
  const std::string* full_message() const;
  // The same, moved out to its consumer (no copy of the message); none when neither.
  std::optional<std::string> take_full_message();
  // The header section: BODY[HEADER], else RFC822.HEADER; null when neither.
  const std::string* header() const;
  // Flag test, ignoring ASCII letter case (flags are case-insensitive): has_flag("\\Seen").
  bool has_flag(std::string_view flag) const;
  // INTERNALDATE as seconds since 1970; none when absent or unreadable.
  std::optional<int64_t> internal_date_seconds() const;
  // Takes the items of a later response for the same message (a server may split them).
  void merge(FetchItem&& later);
};

struct FetchData {
  FetchItem item;
};

// Any other untagged response (STATUS, NAMESPACE, ENABLED, VANISHED, ...), kept for
// completeness; the client ignores it.
struct OtherUntagged {
  std::string keyword;  // upper-cased; the number for "* n KEYWORD" is in `number`
  std::optional<uint32_t> number;
  std::string rest;  // the raw text after the keyword
};

using UntaggedData = std::variant<StatusResponse, CapabilityData, MailboxListEntry, FlagsData,
                                  CountData, SearchData, FetchData, OtherUntagged>;

struct Response {
  enum class Type { Tagged, Untagged, Continuation };
  Type type = Type::Untagged;
  std::string tag;            // Tagged
  StatusResponse status;      // Tagged
  UntaggedData data;          // Untagged
  std::string continuation;   // Continuation: the text after "+ "
};

}  // namespace ormel
