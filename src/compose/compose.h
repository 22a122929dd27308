#pragma once
// The message being written, as the compose view holds it, the outbox keeps it and a reopened
// draft gives it back; and its one JSON text form with its two strict readers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/json.h"

namespace ormel {

// A stored message of the same account: folder key and UID. No default: both fields are
// required wherever one is read.
struct MsgRef {
  std::string folder;
  uint32_t uid = 0;
  bool operator==(const MsgRef&) const = default;
};

// Field order is the key order of the JSON form.
struct Compose {
  std::string account;
  std::string to;
  std::string cc;
  std::string subject;
  std::string body;
  std::optional<std::string> body_html;
  std::vector<std::string> attachments;
  std::optional<MsgRef> reply_to;
  std::optional<MsgRef> forward_of;
  std::vector<uint64_t> forward_attachments;
  std::optional<uint32_t> draft_uid;
  bool operator==(const Compose&) const = default;
};

// A reader's refusal: the JSON reader's description of the fault ("invalid type: null,
// expected a string", "missing field `uid`", "duplicate field `subject`", ...).
template <class T>
using ReadResult = Expected<T, std::string>;

// Compact JSON text with all eleven keys in field order; absent values as null.
std::string serialize_compose(const Compose& compose);
// The same as a JSON value.
Json compose_to_json(const Compose& compose);

// Reads the JSON value of a command argument. Keys in any order, unknown keys skipped with
// their values, missing keys from the default Compose.
ReadResult<Compose> deserialize_compose(const Json& value);
// Reads stored JSON text with the same rules, and also refuses a key given twice, a byte
// order mark and anything but white space after the object.
ReadResult<Compose> deserialize_compose_json(std::string_view text);

// Field number 0..10 of a key in declaration order; none for any other key (exact match).
std::optional<int> compose_field_index(std::string_view key);

// Readers of an optional MsgRef (null gives none).
ReadResult<std::optional<MsgRef>> deserialize_msg_ref(const Json& value);
ReadResult<std::optional<MsgRef>> deserialize_msg_ref_json(std::string_view text);

}  // namespace ormel
