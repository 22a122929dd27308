#pragma once
// Builds an outgoing RFC 5322 message with GMime. The caller decides headers, structure,
// names and types; this renders them: RFC 2047 words in headers, RFC 2231 file names, every
// part 7-bit safe (quoted-printable or base64), CR LF line ends, lines folded below 998 octets.
//
// Header text can never start a header of its own: CR, LF and every other control character
// in a value or a display name is written as a space.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/mailbox.h"
#include "util/expected.h"
#include "util/spool_file.h"

typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;

namespace ormel {

// One body part or multipart under construction; owns its GMime object.
class MimePart {
 public:
  MimePart() = default;
  explicit MimePart(GMimeObject* object) : object_(object) {}
  MimePart(MimePart&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  MimePart& operator=(MimePart&& other) noexcept;
  MimePart(const MimePart&) = delete;
  MimePart& operator=(const MimePart&) = delete;
  ~MimePart();

  GMimeObject* get() const { return object_; }

 private:
  GMimeObject* object_ = nullptr;
};

// "text/plain; charset=utf-8" or "text/html; charset=utf-8" holding `text`.
MimePart make_text_part(std::string_view subtype, std::string_view text);
// multipart/alternative of a plain and an HTML part, plain first.
MimePart make_alternative(MimePart plain, MimePart html);
// multipart/mixed: `first` (a part or a multipart), then the attachment parts.
MimePart make_mixed(MimePart first, std::vector<MimePart> attachments);
// Disposition attachment with `file_name`, the given content type and the bytes, always
// base64 so that the bytes come back unchanged whatever their line ends. `content_type` must
// have passed is_valid_content_type.
MimePart make_attachment_part(std::string_view file_name, std::string_view content_type,
                              std::string_view data);
// The same with the first `size` bytes of the open file `fd` (the part owns and closes it),
// read only while the message is written, in pieces.
MimePart make_file_attachment_part(std::string_view file_name, std::string_view content_type,
                                   int fd, uint64_t size);

// True when the text is "type/subtype" of RFC 2045 tokens, optionally followed by parameters.
bool is_valid_content_type(std::string_view text);

// The parsed form of an address (local part "@" domain), or none when malformed.
std::optional<std::string> parse_address(std::string_view text);

struct BuiltMessage {
  SpoolFile raw;  // header section, empty line, body; CR LF throughout
};

class MimeMessageBuilder {
 public:
  MimeMessageBuilder();
  ~MimeMessageBuilder();
  MimeMessageBuilder(const MimeMessageBuilder&) = delete;
  MimeMessageBuilder& operator=(const MimeMessageBuilder&) = delete;

  // Headers appear in the order of these calls (From, To and Cc where first used).
  void set_from(const Mailbox& from);
  void add_to(const Mailbox& mailbox);
  void add_cc(const Mailbox& mailbox);
  // Any other header by name; the value is UTF-8 text, encoded as needed.
  void set_header(std::string_view name, std::string_view value);
  void set_date_now();
  // The full Message-ID value, angle brackets included.
  void set_message_id(std::string_view value);
  // Sender and recipients of the SMTP envelope; without a call, the From address and every
  // To and Cc address.
  void set_envelope(std::string sender, std::vector<std::string> recipients);

  // Formats the message with `body` into a spool file, so that attachments stream from their
  // files through the encoder to disk. Refused (with the reason) when there is no sender or
  // no envelope recipient, or when the spool cannot be written.
  Expected<BuiltMessage, std::string> finish(MimePart body);

 private:
  GMimeMessage* message_;
  std::optional<std::string> from_address_;
  std::vector<std::string> recipients_;
  std::optional<std::pair<std::string, std::vector<std::string>>> envelope_;
};

}  // namespace ormel
