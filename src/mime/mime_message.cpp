/*
 * Parses a received message with GMime and sorts its parts into text body, HTML body and
 * attachments, with helpers that read a part's headers, bytes and text. parse copies the raw bytes
 * into a memory stream that the parts keep reading from. It walks the tree with find_bodies down
 * to MAX_DEPTH, or with first_text_part when that walk was cut and found nothing. Every leaf
 * within the depth that is not a chosen body becomes an attachment. MimeMessage owns the
 * GMimeMessage reference; its part pointers are valid only while it lives.
 */
#include "mime/mime_message.h"

#include <gmime/gmime.h>

#include <utility>

#include "mime/attachment_names.h"
#include "mime/gmime_setup.h"
#include "mime/texts.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// GMime's own idea of the part's type (a missing header reads as text/plain).
bool gmime_type_is(GMimeObject* part, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

bool disposed_as_attachment(GMimeObject* part) {
  // Only the disposition's type word is compared, trimmed and in any case: " Attachment;
  // filename=x" counts.
  auto value = part_headers(part).value("Content-Disposition");
  const HeaderContentType* d = value ? value->content_type() : nullptr;
  return d && equals_ignoring_case(trim_white_space(d->type), "attachment");
}

struct Bodies {
  GMimeObject* text = nullptr;
  GMimeObject* html = nullptr;
  // An HTML part fills both fields, so text == html marks a result that has only HTML.
  bool found() const { return text || html; }
};

// How deep the walks go; a part below is not looked at (its containers mark the message cut).
constexpr int MAX_DEPTH = 64;

Bodies find_bodies(GMimeObject* obj, int depth, bool& cut) {
  if (!obj) return {};
  // Past the limit, cut is set and nothing below is searched, which bounds the recursion on deeply
  // nested mail.
  if (depth > MAX_DEPTH) {
    cut = true;
    return {};
  }
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    if (gmime_type_is(obj, "multipart", "alternative")) {
      Bodies b;
      for (int i = 0; i < n; ++i) {
        Bodies c = find_bodies(g_mime_multipart_get_part(mp, i), depth + 1, cut);
        // A child found as HTML only must not become the plain text, so a later plain alternative
        // can still fill text: for alternative[html H, plain P] text is P and html is H.
        bool html_only = c.html && c.text == c.html;
        if (c.html && !b.html) b.html = c.html;
        if (c.text && !html_only && !b.text) b.text = c.text;
      }
      // With no plain alternative, the HTML part also stands in as the text.
      if (!b.text) b.text = b.html;
      return b;
    }
    if (gmime_type_is(obj, "multipart", "related")) {
      // Only the first part of a related multipart is searched for a body; its other parts are
      // never bodies.
      return n > 0 ? find_bodies(g_mime_multipart_get_part(mp, 0), depth + 1, cut) : Bodies{};
    }
    // In any other multipart (mixed and the like) the first child holding a body wins.
    for (int i = 0; i < n; ++i) {
      Bodies c = find_bodies(g_mime_multipart_get_part(mp, i), depth + 1, cut);
      if (c.found()) return c;
    }
    return {};
  }
  // Attachments, and objects that are not single parts (such as attached messages), are never
  // bodies.
  if (!GMIME_IS_PART(obj) || disposed_as_attachment(obj)) return {};
  if (gmime_type_is(obj, "text", "html")) return {obj, obj};
  if (gmime_type_is(obj, "text", "plain")) return {obj, nullptr};
  return {};
}

// The first text or HTML part in document order at any depth, walked without recursion: what
// can still be shown of a message whose bodies lie below MAX_DEPTH.
GMimeObject* first_text_part(GMimeObject* root) {
  // An explicit stack instead of recursion; children are pushed in reverse so the first child is
  // popped first, keeping document order.
  std::vector<GMimeObject*> todo{root};
  while (!todo.empty()) {
    GMimeObject* obj = todo.back();
    todo.pop_back();
    if (!obj) continue;
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = g_mime_multipart_get_count(mp); i-- > 0;) {
        todo.push_back(g_mime_multipart_get_part(mp, i));
      }
    } else if (GMIME_IS_PART(obj) && !disposed_as_attachment(obj) &&
               (gmime_type_is(obj, "text", "html") || gmime_type_is(obj, "text", "plain"))) {
      return obj;
    }
  }
  return nullptr;
}

void collect_leaves(GMimeObject* obj, int depth, std::vector<GMimeObject*>& out) {
  // Leaves below MAX_DEPTH are left out, as are the multipart containers themselves; attached
  // messages count as leaves.
  if (!obj || depth > MAX_DEPTH) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) collect_leaves(g_mime_multipart_get_part(mp, i), depth + 1, out);
    return;
  }
  out.push_back(obj);
}

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  // The array belongs to the stream, so its bytes are copied here before the caller unrefs the
  // stream.
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::string lf_line_ends(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // CR LF and a lone CR both become LF: "a\r\nb\rc" gives "a\nb\nc".
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* charset) {
  gsize written = 0;
  GError* error = nullptr;
  // An unknown charset or bytes that do not convert give none, and any GError is freed.
  char* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset,
                              nullptr, &written, &error);
  if (!converted) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  std::string out(converted, written);
  g_free(converted);
  return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  // Valid UTF-8 is kept as is; otherwise a WINDOWS-1252 reading is tried, and if that fails
  // g_utf8_make_valid replaces the invalid sequences.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (auto s = convert_to_utf8(bytes, "WINDOWS-1252"); s && is_valid_utf8(*s)) return *s;
  char* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::optional<MimeMessage> MimeMessage::parse(std::span<const uint8_t> raw) {
  return parse(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::optional<MimeMessage> MimeMessage::parse(std::string_view raw) {
  // Empty input is refused before GMime is even set up.
  if (raw.empty()) return std::nullopt;
  ensure_gmime();
  // The stream owns a copy of the bytes: the parts read their content from it later.
  GByteArray* array = g_byte_array_new();
  g_byte_array_append(array, reinterpret_cast<const guint8*>(raw.data()),
                      static_cast<guint>(raw.size()));
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(array);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!message) return std::nullopt;

  MimeMessage m;
  m.message_ = message;
  // The headers are copied into a HeaderBlock once, at parse time.
  m.headers_ = HeaderBlock::from_gmime(g_mime_object_get_header_list(GMIME_OBJECT(message)));
  GMimeObject* root = g_mime_message_get_mime_part(message);
  Bodies bodies = find_bodies(root, 0, m.cut_);
  m.text_ = bodies.text;
  m.html_ = bodies.html;
  // Nested past the walk's depth: the text found down there, shown as text only.
  if (!bodies.found() && m.cut_) m.text_ = first_text_part(root);
  std::vector<GMimeObject*> leaves;
  collect_leaves(root, 0, leaves);
  for (GMimeObject* part : leaves) {
    // Chosen bodies are left out, so an alternative's plain and HTML parts are not listed as
    // attachments; in mixed[plain A, plain B], B is.
    if (part != m.text_ && part != m.html_) m.attachments_.push_back(part);
  }
  return m;
}

MimeMessage::MimeMessage(MimeMessage&& other) noexcept
    : message_(std::exchange(other.message_, nullptr)),
      headers_(std::move(other.headers_)),
      text_(std::exchange(other.text_, nullptr)),
      html_(std::exchange(other.html_, nullptr)),
      attachments_(std::move(other.attachments_)),
      cut_(other.cut_) {}

MimeMessage& MimeMessage::operator=(MimeMessage&& other) noexcept {
  if (this != &other) {
    // The held message is released first; the part pointers into it are all replaced in the same
    // step.
    if (message_) g_object_unref(message_);
    message_ = std::exchange(other.message_, nullptr);
    headers_ = std::move(other.headers_);
    text_ = std::exchange(other.text_, nullptr);
    html_ = std::exchange(other.html_, nullptr);
    attachments_ = std::move(other.attachments_);
    cut_ = other.cut_;
  }
  return *this;
}

MimeMessage::~MimeMessage() {
  if (message_) g_object_unref(message_);
}

HeaderBlock part_headers(GMimeObject* part) {
  return HeaderBlock::from_gmime(g_mime_object_get_header_list(part));
}

std::string part_content_type(GMimeObject* part) {
  auto value = part_headers(part).value("Content-Type");
  const HeaderContentType* ct = value ? value->content_type() : nullptr;
  // A missing, unparsable or empty type gives application/octet-stream; a type without a subtype
  // is returned alone.
  if (!ct || ct->type.empty()) return "application/octet-stream";
  std::string out = ct->subtype ? ct->type + "/" + *ct->subtype : ct->type;
  return ascii_lower(out);
}

bool is_html_part(GMimeObject* part) { return part && gmime_type_is(part, "text", "html"); }

bool is_message_part(GMimeObject* part) { return part && GMIME_IS_MESSAGE_PART(part); }

std::string part_contents(GMimeObject* part) {
  if (!part) return {};
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (!inner) return {};
    GMimeStream* stream = g_mime_stream_mem_new();
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    // An attached message is written back out in full with CR LF line ends, headers included.
    g_mime_object_write_to_stream(GMIME_OBJECT(inner), options, stream);
    g_mime_format_options_free(options);
    std::string out = stream_bytes(stream);
    g_object_unref(stream);
    return out;
  }
  if (!GMIME_IS_PART(part)) return {};
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  GMimeStream* stream = g_mime_stream_mem_new();
  // The data wrapper writes the decoded content, undoing base64 or quoted-printable.
  g_mime_data_wrapper_write_to_stream(content, stream);
  std::string out = stream_bytes(stream);
  g_object_unref(stream);
  return out;
}

std::string part_text(GMimeObject* part) {
  std::string bytes = part_contents(part);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  std::optional<std::string> text;
  // A charset GMime maps to UTF-8 or US-ASCII still goes through to_valid_utf8; any other is
  // converted, and when that conversion fails the bytes also fall back to to_valid_utf8.
  if (charset && *charset) {
    const char* iconv_name = g_mime_charset_iconv_name(charset);
    if (equals_ignoring_case(iconv_name, "UTF-8") || equals_ignoring_case(iconv_name, "US-ASCII")) {
      text = to_valid_utf8(bytes);
    } else if (auto converted = convert_to_utf8(bytes, iconv_name)) {
      text = std::move(converted);
    }
  }
  if (!text) text = to_valid_utf8(bytes);
  return lf_line_ends(std::move(*text));
}

std::string attachment_file_name(GMimeObject* part, uint64_t pos, const std::string& mime) {
  HeaderBlock headers = part_headers(part);
  auto attribute = [&](const char* header, const char* name) -> std::optional<std::string> {
    auto value = headers.value(header);
    const HeaderContentType* ct = value ? value->content_type() : nullptr;
    if (!ct) return std::nullopt;
    for (const auto& [key, val] : ct->attributes) {
      if (equals_ignoring_case(key, name)) return to_valid_utf8(val);
    }
    return std::nullopt;
  };
  // The filename on Content-Disposition is preferred over the name on Content-Type.
  std::optional<std::string> candidate = attribute("Content-Disposition", "filename");
  if (!candidate) candidate = attribute("Content-Type", "name");
  if (candidate) {
    std::string visible = strip_invisible_chars(*candidate);
    // A name made only of invisible characters or white space is dropped in favour of a generated
    // one.
    if (!trim_white_space(visible).empty()) return visible;
  }
  // pos counts from 0 and the generated names from 1: the third attachment, of type image/png,
  // gets "bilaga-3.png".
  std::string n = std::to_string(pos + 1);
  if (is_message_part(part)) return fill_text(ATTACHED_MESSAGE_FILE_NAME, {n});
  std::string ext = "bin";
  // mime is compared exactly, so it must be lowercase as part_content_type gives it; any other
  // type gets "bin".
  if (mime == "image/jpeg" || mime == "image/jpg") {
    ext = "jpg";
  } else if (mime == "image/png") {
    ext = "png";
  } else if (mime == "image/gif") {
    ext = "gif";
  } else if (mime == "application/pdf") {
    ext = "pdf";
  }
  return "bilaga-" + n + "." + ext;
}

}  // namespace ormel
