#pragma once
// A raw message parsed with GMime and divided the way the reading view, the attachment
// commands, forwarding and the draft reader all see it:
//  - the text body and the HTML body: the first body of the message in document order (for
//    multipart/alternative the plain and the HTML alternative, for multipart/related its root;
//    an HTML-only message has the HTML part as both);
//  - the attachment list: every other leaf part in document order, inline images and attached
//    messages (message/rfc822, one entry each, not descended into) included.
// Parts nested deeper than 64 multiparts are left out; when no body lies above that depth, the
// text body is the first text or HTML part below it (none when there is none).
// The position in the attachment list is the attachment number everyone uses.
//
// A MimeMessage owns its GMime objects; it may be moved between threads but not shared.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mime/headers.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;

namespace ormel {

class MimeMessage {
 public:
  // None when GMime cannot read the bytes as a message at all (random bytes, no header, a
  // message cut off inside its header).
  static std::optional<MimeMessage> parse(std::string_view raw);
  static std::optional<MimeMessage> parse(std::span<const uint8_t> raw);

  MimeMessage(MimeMessage&& other) noexcept;
  MimeMessage& operator=(MimeMessage&& other) noexcept;
  MimeMessage(const MimeMessage&) = delete;
  MimeMessage& operator=(const MimeMessage&) = delete;
  ~MimeMessage();

  // The message's own headers (From, To, Subject, Date, Message-ID, ...), in order.
  const HeaderBlock& headers() const { return headers_; }

  // The chosen bodies; null when there is none. text_body() may be the HTML part itself.
  GMimeObject* text_body() const { return text_; }
  GMimeObject* html_body() const { return html_; }
  // The attachment list in document order.
  const std::vector<GMimeObject*>& attachments() const { return attachments_; }
  // True when parts lie below the depth the walks go to.
  bool cut() const { return cut_; }

 private:
  MimeMessage() = default;
  GMimeMessage* message_ = nullptr;
  HeaderBlock headers_;
  GMimeObject* text_ = nullptr;
  GMimeObject* html_ = nullptr;
  std::vector<GMimeObject*> attachments_;
  bool cut_ = false;
};

// The headers of one part (its Content-* headers), in order.
HeaderBlock part_headers(GMimeObject* part);

// "type/subtype" of the part's last Content-Type header, lower case (ASCII); the type alone
// when it has no subtype; "application/octet-stream" when there is no usable header.
std::string part_content_type(GMimeObject* part);

// The part's content as a file holds it: transfer encoding undone, bytes otherwise unchanged
// (a text attachment keeps its own charset); the whole embedded message for message/rfc822;
// nothing for a multipart.
std::string part_contents(GMimeObject* part);

// The text of a text or HTML body part as UTF-8 (its charset converted; bytes that do not
// convert are replaced), line ends as "\n".
std::string part_text(GMimeObject* part);

// True when the part is an HTML part (text/html).
bool is_html_part(GMimeObject* part);
// True when the part is an attached message (message/rfc822 and its kind).
bool is_message_part(GMimeObject* part);

// The file name of an attachment: Content-Disposition's "filename", else Content-Type's
// "name", invisible characters removed; when that is blank a generated one from the position
// in the attachment list (0-based) and the content type: "bifogat-mejl-{n}.eml" for an attached
// message, else "bilaga-{n}.{jpg|png|gif|pdf|bin}" with n = pos + 1. Not sanitised.
std::string attachment_file_name(GMimeObject* part, uint64_t pos, const std::string& mime);

// Text of unknown origin as valid UTF-8: kept when it is valid, else read as Windows-1252.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace ormel
