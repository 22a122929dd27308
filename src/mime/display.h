#pragma once
// A stored message as the reading view, replies, forwards and the draft reader see it. Every
// operation parses the raw bytes afresh and returns owned values; nothing is cached.
// Pure functions; safe on any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mime/headers.h"
#include "mime/mime_message.h"
#include "mime/texts.h"
#include "util/json.h"

namespace ormel {

// Previews only for these types and below this size (decoded bytes).
inline constexpr uint64_t PREVIEW_LIMIT = 15'000'000;

// One entry of a message's attachment list as the reading view lists it.
struct AttachmentInfo {
  uint64_t index = 0;  // position in the attachment list (inline images count, unlisted)
  std::string name;    // attachment_file_name
  std::string mime;    // part_content_type
  uint64_t size = 0;   // bytes of part_contents
  std::optional<std::string> image;  // data: URI preview of a small picture
  bool dangerous = false;            // is_blocked_attachment(name)

  bool operator==(const AttachmentInfo&) const = default;
};

// One attachment taken out of a message: its name, content type and bytes.
struct AttachmentContent {
  std::string name;
  std::string mime;
  std::string data;
};

struct ParsedMessage {
  std::optional<int64_t> date;  // Date header in seconds since 1970; none when missing/bad
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::vector<MailAddress> reply_to;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::string text;  // plain-text body (the HTML's text when there is only HTML)
  std::vector<AttachmentInfo> attachments;
  std::string message_id;  // without angle brackets; empty when absent
  std::string references;  // "<r1> <r2> <message_id>": the chain for a reply to this message
  std::optional<std::string> html;  // HTML body with inline images as data: URIs
};

// The whole message for display; "Mejlet kunde inte läsas." (kind "other") when it cannot be
// read as a message.
Result<ParsedMessage> parse_message_for_display(std::string_view raw);
Result<ParsedMessage> parse_message_for_display(std::span<const uint8_t> raw);

// Attachment number `index` (inline images count): "Mejlet kunde inte läsas." or
// "Bilagan hittades inte." (kind "other"). No blocking check: callers decide.
Result<AttachmentContent> get_attachment(std::string_view raw, uint64_t index);
Result<AttachmentContent> get_attachment(std::span<const uint8_t> raw, uint64_t index);

// Every entry of the attachment list of a parsed message, in order (position = vector index),
// inline images included.
std::vector<AttachmentContent> attachment_from_part(const MimeMessage& message);

// "Name <addr>, addr, ...": a name holding an RFC 5322 special (a comma, a semicolon, a quote,
// ...) is written as a quoted string, so reading the text as recipients again gives the same
// mailboxes. Empty list: empty text.
std::string format_address_list(const std::vector<MailAddress>& list);

// "data:{mime};base64,{data}".
std::string data_uri(const std::string& mime, std::string_view data);

// JSON writers: a MailAddress list as [{"name","addr"},...] under `key` of `object`; the
// attachment list under "attachments".
Json mail_address_list_json(const std::vector<MailAddress>& list);
void serialize_mail_address_list(Json& object, const std::string& key,
                                 const std::vector<MailAddress>& list);
Json attachment_info_json(const AttachmentInfo& a);
void serialize_attachments(Json& object, const std::vector<AttachmentInfo>& list);

// All the inline data the HTML of one message may carry (data: URIs of its pictures, each
// counted every time it is written): more than a webview shows gladly, far below what would
// strain the process. References past it stay "cid:" references.
inline constexpr size_t INLINE_DATA_LIMIT = 32 * 1024 * 1024;

// A part that HTML references by its Content-ID: its data URI, made once and written for every
// reference, and whether any reference was replaced.
struct InlinePart {
  std::string uri;
  bool used = false;
};

// Replaces, in one pass, every reference "cid:{id}" in `html` that ends there (no character
// that could continue a Content-ID follows, so "cid:img1" never touches "cid:img10") and whose
// part `part_of` gives (null for an id it does not know) by that part's data URI, as long as the
// URIs written stay within `limit` bytes in all. Returns how many it replaced.
size_t replace_cid_references(std::string& html,
                              const std::function<InlinePart*(std::string_view id)>& part_of,
                              size_t limit = INLINE_DATA_LIMIT);

}  // namespace ormel
