/*
 * Converts the compose record between C++ values and its JSON form. The value readers walk an
 * object's keys in order and map each known key to a field number, which selects a per-field
 * reader. The first failing field ends the read with a serde-style description; unknown keys are
 * skipped, and missing keys keep the default Compose values. The text readers first build the
 * value with a SAX builder that stops at a duplicate record key or a syntax fault. They then run
 * the same readers on what was built, so the fault that comes earlier in the text is the one
 * reported.
 */
#include "compose/compose.h"

#include <array>
#include <limits>
#include <set>

#include "util/json_describe.h"

namespace ormel {
namespace {

// The position of each key is its field number, shared with the Field enum and the Compose member
// order. For example, "subject" is at index 3, which is F_SUBJECT.
constexpr std::array<std::string_view, 11> FIELD_KEYS = {
    "account",     "to",       "cc",         "subject",             "body",     "body_html",
    "attachments", "reply_to", "forward_of", "forward_attachments", "draft_uid"};

enum Field {
  F_ACCOUNT, F_TO, F_CC, F_SUBJECT, F_BODY, F_BODY_HTML, F_ATTACHMENTS, F_REPLY_TO,
  F_FORWARD_OF, F_FORWARD_ATTACHMENTS, F_DRAFT_UID
};

// Containers that the text reader had not finished when it stopped: their missing fields are
// not reported, the reason for the stop is (it came first in the text).
using Truncated = std::set<const Json*>;

// Only a JSON string is accepted; out is left untouched when the value is refused.
std::optional<std::string> read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return describe_json_unexpected(v, "a string", false);
  out = v.get<std::string>();
  return std::nullopt;
}

// Accepts only integer JSON numbers; 1.0 is refused as a type fault. With max equal to the u32
// limit, -1 and 4294967296 are refused as value faults (range true), while 7 is stored.
std::optional<std::string> read_uint(const Json& v, uint64_t max, std::string_view name,
                                     uint64_t& out) {
  if (!v.is_number_integer()) return describe_json_unexpected(v, name, false);
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > max) return describe_json_unexpected(v, name, true);
    out = u;
    return std::nullopt;
  }
  const int64_t i = v.get<int64_t>();
  // The signed branch catches negative integers and non-negative ones held as signed values; the
  // cast happens only after the negative check.
  if (i < 0 || static_cast<uint64_t>(i) > max) return describe_json_unexpected(v, name, true);
  out = static_cast<uint64_t>(i);
  return std::nullopt;
}

// Null clears out. An object is read key by key, later keys replacing earlier ones, and any key
// other than folder or uid is skipped. out is set only when both fields were found.
std::optional<std::string> read_msg_ref(const Json& v, const Truncated& truncated,
                                        std::optional<MsgRef>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_object()) return describe_json_unexpected(v, "struct MsgRef", false);
  std::optional<std::string> folder;
  std::optional<uint32_t> uid;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "folder") {
      std::string s;
      if (auto e = read_text(it.value(), s)) return e;
      folder = std::move(s);
    } else if (it.key() == "uid") {
      uint64_t u = 0;
      if (auto e = read_uint(it.value(), std::numeric_limits<uint32_t>::max(), "u32", u)) return e;
      uid = static_cast<uint32_t>(u);
    }
  }
  // This object was still open when the text reader stopped. Its missing fields are not reported
  // and out keeps its value, so the stop reason is reported instead.
  if (truncated.count(&v)) return std::nullopt;
  if (!folder) return std::string("missing field `folder`");
  if (!uid) return std::string("missing field `uid`");
  out = MsgRef{std::move(*folder), *uid};
  return std::nullopt;
}

// Each field reader overwrites only its own member of c. The final return is reached only for a
// number outside 0..10, which compose_field_index never produces.
std::optional<std::string> read_field(int field, const Json& v, const Truncated& truncated,
                                      Compose& c) {
  switch (field) {
    case F_ACCOUNT: return read_text(v, c.account);
    case F_TO: return read_text(v, c.to);
    case F_CC: return read_text(v, c.cc);
    case F_SUBJECT: return read_text(v, c.subject);
    case F_BODY: return read_text(v, c.body);
    case F_BODY_HTML:
      // Null clears the HTML body; any other non-string falls to read_text for its type
      // description.
      if (v.is_null()) {
        c.body_html.reset();
        return std::nullopt;
      } else {
        std::string s;
        if (auto e = read_text(v, s)) return e;
        c.body_html = std::move(s);
        return std::nullopt;
      }
    case F_ATTACHMENTS: {
      // The list is assigned only after every element has read, so a refused element leaves
      // c.attachments as it was.
      if (!v.is_array()) return describe_json_unexpected(v, "a sequence", false);
      std::vector<std::string> list;
      for (const auto& e : v) {
        std::string s;
        if (auto err = read_text(e, s)) return err;
        list.push_back(std::move(s));
      }
      c.attachments = std::move(list);
      return std::nullopt;
    }
    case F_REPLY_TO: return read_msg_ref(v, truncated, c.reply_to);
    case F_FORWARD_OF: return read_msg_ref(v, truncated, c.forward_of);
    case F_FORWARD_ATTACHMENTS: {
      if (!v.is_array()) return describe_json_unexpected(v, "a sequence", false);
      std::vector<uint64_t> list;
      for (const auto& e : v) {
        uint64_t u = 0;
        // Any non-negative integer fits u64, so only negative numbers and non-integers are refused
        // here.
        if (auto err = read_uint(e, std::numeric_limits<uint64_t>::max(), "u64", u)) return err;
        list.push_back(u);
      }
      c.forward_attachments = std::move(list);
      return std::nullopt;
    }
    case F_DRAFT_UID: {
      // Null clears the draft UID. A number above the u32 limit is refused rather than cut down.
      if (v.is_null()) {
        c.draft_uid.reset();
        return std::nullopt;
      }
      uint64_t u = 0;
      if (auto e = read_uint(v, std::numeric_limits<uint32_t>::max(), "u32", u)) return e;
      c.draft_uid = static_cast<uint32_t>(u);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Fields are read in the object's own key order, so the first faulty key in the text is the one
// reported.
ReadResult<Compose> read_compose(const Json& v, const Truncated& truncated) {
  if (!v.is_object()) return describe_json_unexpected(v, "struct Compose", false);
  Compose c;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto field = compose_field_index(it.key());
    if (!field) continue;
    if (auto e = read_field(*field, it.value(), truncated, c)) return std::move(*e);
  }
  return c;
}

// Builds the JSON value of a text while watching for the faults a value cannot show: a key
// given twice in a record. It stops at the first such key; the reader then goes through what
// was built, so a fault earlier in the text is still the one reported.
class StrictDomBuilder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  // Whether a second `key` in the object reached by `path` (member keys from the root) is a
  // fault: only the fields of the records being read count, not keys that are skipped.
  using RecordKeys = bool (*)(const std::vector<std::string>& path, const std::string& key);

  // counts_ decides which repeated keys count as faults. The builder keeps no other link to the
  // record being read.
  explicit StrictDomBuilder(RecordKeys counts) : counts_(counts) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Json(n)); }
  bool number_float(number_float_t f, const string_t&) { return put(Json(f)); }
  bool string(string_t& s) { return put(Json(std::move(s))); }
  bool binary(binary_t&) { return put(Json(nullptr)); }

  // The new object becomes the innermost open container, so the keys and values that follow land
  // in it.
  bool start_object(std::size_t) {
    Json* o = put_container(Json::object());
    stack_.push_back(o);
    return true;
  }
  // A repeated key stops parsing only when counts_ says it belongs to a record being read.
  // Otherwise the later value overwrites the earlier one in place.
  bool key(string_t& k) {
    Json* obj = stack_.back();
    if (obj->contains(k) && counts_(path_, k)) {
      stop_ = "duplicate field `" + k + "`";
      return false;
    }
    pending_key_ = std::move(k);
    return true;
  }
  // path_ gains a key only when a container is placed as an object member. It is therefore popped
  // only when the container left open is an object, meaning the one just closed was its member.
  bool end_object() {
    stack_.pop_back();
    if (!path_.empty() && !stack_.empty() && stack_.back()->is_object()) path_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* a = put_container(Json::array());
    stack_.push_back(a);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    if (!path_.empty() && !stack_.empty() && stack_.back()->is_object()) path_.pop_back();
    return true;
  }
  // Returning false ends sax_parse. The stripped message becomes the stop reason, which is
  // reported if the partial tree reads without fault.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != what.npos)
      what = what.substr(close + 2);
    stop_ = std::move(what);
    return false;
  }

  bool has_root() const { return has_root_; }
  const Json& root() const { return root_; }
  const std::optional<std::string>& stop() const { return stop_; }
  // The containers still open when the reading stopped.
  Truncated open_containers() const { return Truncated(stack_.begin(), stack_.end()); }

 private:
  bool put(Json v) {
    put_container(std::move(v));
    return true;
  }
  // Places a value where the text has it; for a container returns where it now lives. Values
  // never move once placed: an ordered_json object or array only grows at its end, and only
  // the innermost open container grows.
  Json* put_container(Json v) {
    // The first value seen becomes the root, and every later value goes into an open container.
    if (!has_root_) {
      has_root_ = true;
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    const bool container = v.is_object() || v.is_array();
    // pending_key_ is the key most recently accepted by key(). For {"reply_to":{...}}, "reply_to"
    // is pushed onto path_ while that object is open.
    Json& slot = (*parent)[pending_key_];
    slot = std::move(v);
    if (container) path_.push_back(pending_key_);
    return &slot;
  }

  RecordKeys counts_;
  Json root_;
  bool has_root_ = false;
  std::vector<Json*> stack_;
  std::vector<std::string> path_;  // keys from the root to the innermost open object member
  std::string pending_key_;
  std::optional<std::string> stop_;
};

// Top-level keys count only when they are Compose fields. Inside reply_to or forward_of, only
// folder and uid count. In {"x":{"a":1,"a":2}} the repeated "a" is no fault, since the path is
// ["x"].
bool compose_key_counts(const std::vector<std::string>& path, const std::string& key) {
  if (path.empty()) return compose_field_index(key).has_value();
  if (path.size() == 1 && (path[0] == "reply_to" || path[0] == "forward_of"))
    return key == "folder" || key == "uid";
  return false;
}

// In MsgRef text only the root object's folder and uid can be duplicate faults.
bool msg_ref_key_counts(const std::vector<std::string>& path, const std::string& key) {
  return path.empty() && (key == "folder" || key == "uid");
}

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The order of steps matters. The BOM is checked before parsing, the partial tree is read before
// the stop reason is considered, and the stop reason is reported only when reading succeeds.
template <class T, class Read>
ReadResult<T> read_json_text(std::string_view text, StrictDomBuilder::RecordKeys counts,
                             Read read) {
  // The JSON library would skip a byte order mark; stored text never has one.
  if (text.substr(0, BOM.size()) == BOM) return std::string("expected value at line 1 column 1");
  StrictDomBuilder builder(counts);
  // The final true asks for strict parsing, so anything but white space after the value ends in a
  // parse fault.
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                  true);
  // With no value built at all, nothing can be read, so the stop reason is reported if the parser
  // left one.
  if (!builder.has_root()) return builder.stop().value_or("EOF while parsing a value");
  auto result = read(builder.root(), builder.open_containers());
  // For {"subject":1,"subject":"a"}, parsing stops at the second key, the tree holds subject 1,
  // and the type fault is reported first.
  if (!result) return result;
  // For {"to":"a","to":"b"}, the tree reads cleanly, so the stored "duplicate field `to`" is
  // returned.
  if (builder.stop()) return *builder.stop();
  return result;
}

// None becomes null; otherwise an object with folder before uid.
Json msg_ref_json(const std::optional<MsgRef>& r) {
  if (!r) return Json(nullptr);
  Json j = Json::object();
  j["folder"] = r->folder;
  j["uid"] = r->uid;
  return j;
}

}  // namespace

// A linear scan with exact, case-sensitive comparison; "Subject" gives none.
std::optional<int> compose_field_index(std::string_view key) {
  for (size_t i = 0; i < FIELD_KEYS.size(); ++i)
    if (FIELD_KEYS[i] == key) return static_cast<int>(i);
  return std::nullopt;
}

// All eleven keys are always written, in field order, with null for absent optionals and empty
// arrays for empty lists.
Json compose_to_json(const Compose& c) {
  Json j = Json::object();
  j["account"] = c.account;
  j["to"] = c.to;
  j["cc"] = c.cc;
  j["subject"] = c.subject;
  j["body"] = c.body;
  j["body_html"] = c.body_html ? Json(*c.body_html) : Json(nullptr);
  j["attachments"] = Json::array();
  for (const auto& a : c.attachments) j["attachments"].push_back(a);
  j["reply_to"] = msg_ref_json(c.reply_to);
  j["forward_of"] = msg_ref_json(c.forward_of);
  j["forward_attachments"] = Json::array();
  for (uint64_t i : c.forward_attachments) j["forward_attachments"].push_back(i);
  j["draft_uid"] = c.draft_uid ? Json(*c.draft_uid) : Json(nullptr);
  return j;
}

std::string serialize_compose(const Compose& c) { return dump_compact(compose_to_json(c)); }

// An empty truncated set means every MsgRef with a missing field is reported.
ReadResult<Compose> deserialize_compose(const Json& value) { return read_compose(value, {}); }

ReadResult<Compose> deserialize_compose_json(std::string_view text) {
  return read_json_text<Compose>(text, compose_key_counts, read_compose);
}

ReadResult<std::optional<MsgRef>> deserialize_msg_ref(const Json& value) {
  std::optional<MsgRef> out;
  if (auto e = read_msg_ref(value, {}, out)) return std::move(*e);
  return out;
}

ReadResult<std::optional<MsgRef>> deserialize_msg_ref_json(std::string_view text) {
  return read_json_text<std::optional<MsgRef>>(
      text, msg_ref_key_counts,
      [](const Json& v, const Truncated& truncated) -> ReadResult<std::optional<MsgRef>> {
        std::optional<MsgRef> out;
        if (auto e = read_msg_ref(v, truncated, out)) return std::move(*e);
        return out;
      });
}

}  // namespace ormel
