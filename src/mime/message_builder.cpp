/*
 * Renders an outgoing message with GMime. Free functions build body parts and multiparts wrapped
 * in MimePart, which holds one GMime reference. MimeMessageBuilder gathers headers and envelope
 * addresses on a single GMimeMessage. Each factory and the builder's constructor call ensure_gmime
 * before using GMime. finish settles the envelope (the one from set_envelope, else From plus the
 * To and Cc addresses), attaches the body and streams the message with CR LF line ends into a
 * SpoolFile, so file attachments are read only then.
 */
#include "mime/message_builder.h"

#include <gmime/gmime.h>

#include <cerrno>

#include "mime/gmime_setup.h"
#include "mime/headers.h"
#include "mime/texts.h"
#include "core/error.h"
#include "util/utf8_text.h"
#include "smtp/smtp_text.h"

namespace ormel {
namespace {

bool is_token_char(unsigned char c) {
  // Bytes up to space and from DEL upward are refused, which also excludes all non-ASCII; the
  // switch removes the RFC 2045 tspecials.
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// The part's content is read from `stream` (at its start) whenever the part is written.
void set_content_stream(GMimePart* part, GMimeStream* stream) {
  // DEFAULT marks the stream's bytes as not yet transfer-encoded, so the part's own encoding is
  // applied when it is written.
  GMimeDataWrapper* wrapper =
      g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(part, wrapper);
  // The caller's unref of the stream right after this call relies on the wrapper keeping its own
  // reference.
  g_object_unref(wrapper);
}

void set_content(GMimePart* part, std::string_view bytes) {
  // An empty view gets a plain memory stream, so the data pointer of an empty view is never handed
  // to GMime.
  GMimeStream* stream = bytes.empty()
                            ? g_mime_stream_mem_new()
                            : g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  set_content_stream(part, stream);
  g_object_unref(stream);
}

InternetAddress* mailbox_address(const Mailbox& m) {
  // one_line collapses the name to a single line before GMime sees it; an empty result gives a
  // mailbox without a display name.
  const std::string name = m.name ? one_line(*m.name) : std::string();
  return internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), m.address.c_str());
}

}  // namespace

MimePart& MimePart::operator=(MimePart&& other) noexcept {
  if (this != &other) {
    // The old object is released before taking over, and the source is left null so its destructor
    // releases nothing.
    if (object_) g_object_unref(object_);
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}

MimePart::~MimePart() {
  if (object_) g_object_unref(object_);
}

MimePart make_text_part(std::string_view subtype, std::string_view text) {
  ensure_gmime();
  const std::string sub(subtype);
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(sub.c_str());
  set_content(GMIME_PART(part), text);
  // The charset is always utf-8; encoding under the 7-bit constraint makes GMime pick
  // quoted-printable or base64 for content that is not already plain 7-bit.
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  g_mime_object_encode(GMIME_OBJECT(part), GMIME_ENCODING_CONSTRAINT_7BIT);
  return MimePart(GMIME_OBJECT(part));
}

MimePart make_alternative(MimePart plain, MimePart html) {
  ensure_gmime();
  GMimeMultipart* mp = g_mime_multipart_new_with_subtype("alternative");
  // The multipart takes its own reference to each child, so the arguments dropping theirs at
  // return leaves the returned multipart as the children's owner.
  g_mime_multipart_add(mp, plain.get());
  g_mime_multipart_add(mp, html.get());
  return MimePart(GMIME_OBJECT(mp));
}

MimePart make_mixed(MimePart first, std::vector<MimePart> attachments) {
  ensure_gmime();
  GMimeMultipart* mp = g_mime_multipart_new_with_subtype("mixed");
  g_mime_multipart_add(mp, first.get());
  for (const auto& a : attachments) g_mime_multipart_add(mp, a.get());
  return MimePart(GMIME_OBJECT(mp));
}

namespace {

// Disposition attachment, named, always base64 so that the bytes come back unchanged whatever
// their line ends; its content is set by the caller.
GMimePart* attachment_part(std::string_view file_name, std::string_view content_type) {
  const std::string type_text(content_type);
  // The text must have passed is_valid_content_type so that GMime parses back the same type.
  GMimeContentType* type = g_mime_content_type_parse(nullptr, type_text.c_str());
  GMimePart* part = g_mime_part_new();
  g_mime_object_set_content_type(GMIME_OBJECT(part), type);
  g_object_unref(type);
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  const std::string name = one_line(file_name);
  g_mime_part_set_filename(part, name.c_str());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return part;
}

}  // namespace

MimePart make_attachment_part(std::string_view file_name, std::string_view content_type,
                              std::string_view data) {
  ensure_gmime();
  GMimePart* part = attachment_part(file_name, content_type);
  set_content(part, data);
  return MimePart(GMIME_OBJECT(part));
}

MimePart make_file_attachment_part(std::string_view file_name, std::string_view content_type,
                                   int fd, uint64_t size) {
  ensure_gmime();
  // The bounds limit reading to the first size bytes of fd from offset 0; the stream takes the
  // descriptor, so the caller must not close it.
  GMimeStream* stream = g_mime_stream_fs_new_with_bounds(fd, 0, static_cast<gint64>(size));
  GMimePart* part = attachment_part(file_name, content_type);
  set_content_stream(part, stream);
  g_object_unref(stream);
  return MimePart(GMIME_OBJECT(part));
}

bool is_valid_content_type(std::string_view text) {
  // Only the part before the first ";" must be type/subtype: "text/plain ; charset=x" trims to
  // "text/plain", whose two halves are tokens.
  const size_t semi = text.find(';');
  std::string_view head = text.substr(0, semi);
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  const size_t slash = head.find('/');
  if (slash == std::string_view::npos) return false;
  if (!is_token(head.substr(0, slash)) || !is_token(head.substr(slash + 1))) return false;
  if (semi == std::string_view::npos) return true;
  // Parameters: only what GMime reads back as the same type, and no line breaks.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
  return true;
}

std::optional<std::string> parse_address(std::string_view text) { return parse_smtp_address(text); }

MimeMessageBuilder::MimeMessageBuilder() {
  ensure_gmime();
  // FALSE asks GMime not to add its default headers, so the headers come from the calls below, in
  // their order.
  message_ = g_mime_message_new(FALSE);
}

MimeMessageBuilder::~MimeMessageBuilder() { g_object_unref(message_); }

void MimeMessageBuilder::set_from(const Mailbox& from) {
  InternetAddressList* list = g_mime_message_get_from(message_);
  // Clearing first makes a second call replace the From mailbox; from_address_ keeps the bare
  // address as the default envelope sender.
  internet_address_list_clear(list);
  InternetAddress* a = mailbox_address(from);
  internet_address_list_add(list, a);
  g_object_unref(a);
  from_address_ = from.address;
}

void MimeMessageBuilder::add_to(const Mailbox& mailbox) {
  InternetAddress* a = mailbox_address(mailbox);
  internet_address_list_add(g_mime_message_get_to(message_), a);
  g_object_unref(a);
  // Every To and Cc address joins recipients_ in call order, duplicates kept, for the default
  // envelope.
  recipients_.push_back(mailbox.address);
}

void MimeMessageBuilder::add_cc(const Mailbox& mailbox) {
  InternetAddress* a = mailbox_address(mailbox);
  internet_address_list_add(g_mime_message_get_cc(message_), a);
  g_object_unref(a);
  recipients_.push_back(mailbox.address);
}

void MimeMessageBuilder::set_header(std::string_view name, std::string_view value) {
  const std::string n = one_line(name);
  const std::string v = one_line(value);
  // Name and value both pass one_line, so neither can open a header of its own; the charset tells
  // GMime how to encode non-ASCII text.
  g_mime_object_set_header(GMIME_OBJECT(message_), n.c_str(), v.c_str(), "utf-8");
}

void MimeMessageBuilder::set_date_now() {
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message_, now);
  g_date_time_unref(now);
}

void MimeMessageBuilder::set_message_id(std::string_view value) {
  const std::string v = one_line(value);
  // Unlike set_header, no charset is given.
  g_mime_object_set_header(GMIME_OBJECT(message_), "Message-ID", v.c_str(), nullptr);
}

void MimeMessageBuilder::set_envelope(std::string sender, std::vector<std::string> recipients) {
  // Replaces the default envelope entirely; later set_from, add_to or add_cc calls still change
  // the headers but no longer the envelope.
  envelope_ = std::make_pair(std::move(sender), std::move(recipients));
}

Expected<BuiltMessage, std::string> MimeMessageBuilder::finish(MimePart body) {
  // An explicit envelope wins, else the From address and the collected recipients; an empty sender
  // string counts as no sender.
  const std::optional<std::string> sender = envelope_ ? envelope_->first : from_address_;
  const std::vector<std::string>& recipients = envelope_ ? envelope_->second : recipients_;
  if (!sender || sender->empty()) return std::string(NO_ENVELOPE_SENDER_CAUSE);
  if (recipients.empty()) return std::string(NO_ENVELOPE_RECIPIENT_CAUSE);
  if (!body.get()) return std::string(NO_BODY_CAUSE);

  // The message takes its own reference to the body, which outlives the body MimePart's release
  // when finish returns.
  g_mime_message_set_mime_part(message_, body.get());

  SpoolFile spool;
  if (!spool.ok()) return fill_text(NO_TEMPORARY_FILE_CAUSE, {errno_cause(spool.error_number())});
  // GMime's pipe stream only writes; its file stream would fsync the spool on the flush.
  GMimeStream* file = g_mime_stream_pipe_new(spool.fd());
  // With ownership off, unrefing the stream leaves the spool's descriptor open for the
  // BuiltMessage.
  g_mime_stream_pipe_set_owner(GMIME_STREAM_PIPE(file), FALSE);
  GMimeStream* out = g_mime_stream_buffer_new(file, GMIME_STREAM_BUFFER_BLOCK_WRITE);
  // The buffer stream holds the pipe stream, so this reference can be dropped at once.
  g_object_unref(file);

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_format_options_set_param_encoding_method(options, GMIME_PARAM_ENCODING_METHOD_RFC2231);
  // errno is cleared so that a nonzero value after the write and flush comes from them and not
  // from earlier calls.
  errno = 0;
  const ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(message_), options, out);
  g_mime_format_options_free(options);
  const int flushed = g_mime_stream_flush(out);
  const int err = errno;  // the write's, when one failed (a full temporary folder, say)
  g_object_unref(out);
  // A failed write or a failed flush refuses the message; the cause names the errno when one was
  // set.
  if (written < 0 || flushed != 0) {
    return err ? fill_text(MESSAGE_NOT_WRITTEN_CAUSE_WITH, {errno_cause(err)})
               : std::string(MESSAGE_NOT_WRITTEN_CAUSE);
  }
  // On success the spool, holding the whole message, moves into the result.
  return BuiltMessage{std::move(spool)};
}

}  // namespace ormel
