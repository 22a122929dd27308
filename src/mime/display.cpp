/*
 * Turns raw message bytes into what the reading view shows: MimeMessage parses them, the sender,
 * bodies and address headers come from its HeaderBlock, and HTML "cid:" references are replaced by
 * data URIs of the parts they name. The attachment list is then built from the same parts in
 * order, leaving out any part the HTML now shows, so an AttachmentInfo index is the part's
 * position, and get_attachment, which reparses and looks up that position, returns the same part.
 * The remaining functions write addresses and attachment entries as text or JSON.
 */
#include "mime/display.h"

#include <glib.h>

#include <map>

#include "mime/attachment_names.h"
#include "mime/html_text.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

bool is_preview_type(const std::string& mime) {
  return mime == "image/jpeg" || mime == "image/jpg" || mime == "image/png" ||
         mime == "image/gif" || mime == "image/webp" || mime == "image/bmp";
}

// '<' and '>' stripped from both ends, repeatedly; inner ones stay.
std::string strip_angles(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '<' || s[b] == '>')) ++b;
  while (e > b && (s[e - 1] == '<' || s[e - 1] == '>')) --e;
  return std::string(s.substr(b, e - b));
}

// A character after which a reference has ended: a Content-ID cannot go on with it.
bool ends_reference(char c) {
  return c == '"' || c == '\'' || c == ')' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
         c == '\n' || c == '\f';
}

// The RFC 5322 specials: a display name holding one must be quoted.
bool needs_quoting(std::string_view name) {
  // '.' counts as special, so "J. Doe" is written quoted.
  for (char c : name) {
    switch (c) {
      case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
      case '@': case '\\': case ',': case '.': case '"':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Escapes only the quote and backslash: Ann "A" Lee becomes "Ann \"A\" Lee".
std::string quoted_string(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// pos must be below attachments().size(); both callers keep that. The name comes from
// attachment_file_name with the same arguments as the listing uses, so a saved attachment carries
// the name the list showed.
AttachmentContent content_at(const MimeMessage& message, uint64_t pos) {
  GMimeObject* part = message.attachments()[pos];
  AttachmentContent c;
  c.mime = part_content_type(part);
  c.name = attachment_file_name(part, pos, c.mime);
  c.data = part_contents(part);
  return c;
}

}  // namespace

std::string data_uri(const std::string& mime, std::string_view data) {
  // GLib returns a g_malloc'd string, which is copied into out and then freed; empty data gives
  // just the "data:{mime};base64," prefix.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = "data:" + mime + ";base64,";
  out += encoded;
  g_free(encoded);
  return out;
}

size_t replace_cid_references(std::string& html,
                              const std::function<InlinePart*(std::string_view id)>& part_of,
                              size_t limit) {
  static constexpr std::string_view CID = "cid:";
  std::string out;
  size_t count = 0;
  size_t written = 0;  // bytes of data URIs written
  size_t from = 0;     // html before this is in out (once something was replaced)
  size_t end = 0;      // where the id at hand ends; only moves forward, so the pass is linear
  // For each "cid:" found at `at`, the id runs from start to the first ends_reference character. A
  // reference with no id, an unknown id or a URI that no longer fits the remaining budget is
  // skipped and stays in the text as written.
  for (size_t at = html.find(CID); at != std::string::npos; at = html.find(CID, at + 1)) {
    size_t start = at + CID.size();
    if (end < start) end = start;
    while (end < html.size() && !ends_reference(html[end])) ++end;
    if (end == start) continue;
    InlinePart* part = part_of(std::string_view(html).substr(start, end - start));
    // written never exceeds limit, because a URI is added only when it fits in limit - written, so
    // the subtraction cannot wrap. With limit 100, URIs of 60 and 50 bytes give one replacement,
    // and the second reference stays "cid:".
    if (!part || part->uri.size() > limit - written) continue;
    // Copying starts at the first replacement; until then out stays empty, and if nothing is
    // replaced html is left as it was.
    if (count == 0) out.reserve(html.size());
    out.append(html, from, at - from);
    out += part->uri;
    written += part->uri.size();
    part->used = true;
    from = end;
    ++count;
    // The next search starts at end, so text inside a replaced id is never read as another
    // reference.
    at = end - 1;
  }
  if (count == 0) return 0;
  out.append(html, from, std::string::npos);
  html = std::move(out);
  return count;
}

Result<ParsedMessage> parse_message_for_display(std::span<const uint8_t> raw) {
  return parse_message_for_display(
      std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<ParsedMessage> parse_message_for_display(std::string_view raw) {
  auto parsed = MimeMessage::parse(raw);
  if (!parsed) return CommandError::other(UNREADABLE_MESSAGE);
  const MimeMessage& message = *parsed;
  const HeaderBlock& headers = message.headers();
  ParsedMessage m;

  // Only the first From address is kept; a missing or unparsable From leaves both fields empty.
  std::vector<MailAddress> from = collect_addresses(headers.value("From"));
  if (!from.empty()) {
    m.from_name = from.front().name;
    m.from_addr = from.front().addr;
  }

  // The HTML body is used only when is_html_part agrees that the part is HTML.
  if (GMimeObject* html = message.html_body(); html && is_html_part(html)) {
    m.html = part_text(html);
  }
  if (GMimeObject* text = message.text_body()) {
    // A text body that is itself HTML is shown as the text html_to_text extracts from it.
    m.text = is_html_part(text) ? html_to_text(part_text(text)) : part_text(text);
  } else if (message.cut() && !m.html) {
    // Nothing to show lies within reach: say so rather than show an empty mail.
    m.text = UNREADABLE_MESSAGE;
  }

  const std::vector<GMimeObject*>& parts = message.attachments();
  // Inline images: each part found by its Content-ID through one index (the first part with an
  // id wins), its data URI made once however often the HTML refers to it.
  std::vector<InlinePart> inline_parts;
  if (m.html) {
    std::map<std::string, size_t, std::less<>> by_id;
    for (size_t pos = 0; pos < parts.size(); ++pos) {
      auto cid = header_text(part_headers(parts[pos]).value("Content-ID"));
      std::string id = cid ? strip_angles(*cid) : std::string();
      // emplace does nothing for an id already present, which is how the first part with a given
      // id wins.
      if (!id.empty()) by_id.emplace(std::move(id), pos);
    }
    if (!by_id.empty()) {
      // Sized to all parts so a part's InlinePart sits at its attachment position, which the
      // listing loop below reads.
      inline_parts.resize(parts.size());
      replace_cid_references(*m.html, [&](std::string_view id) -> InlinePart* {
        auto found = by_id.find(id);
        if (found == by_id.end()) return nullptr;
        InlinePart& part = inline_parts[found->second];
        // An empty uri marks a part not yet encoded; its data URI is built at the first reference
        // and reused for later ones.
        if (part.uri.empty()) {
          GMimeObject* p = parts[found->second];
          part.uri = data_uri(part_content_type(p), part_contents(p));
        }
        return &part;
      });
    }
  }

  for (uint64_t pos = 0; pos < parts.size(); ++pos) {
    // A part the HTML shows is not listed; one whose every reference was left for the limit is.
    if (pos < inline_parts.size() && inline_parts[pos].used) continue;
    GMimeObject* part = parts[pos];
    std::string mime = part_content_type(part);
    std::string data = part_contents(part);
    AttachmentInfo a;
    a.index = pos;
    a.name = attachment_file_name(part, pos, mime);
    a.size = data.size();
    a.dangerous = is_blocked_attachment(a.name);
    // Blocked names never get a preview, whatever their content type; pictures of PREVIEW_LIMIT
    // bytes or more are listed without one.
    if (!a.dangerous && is_preview_type(mime) && data.size() < PREVIEW_LIMIT) {
      a.image = data_uri(mime, data);
    }
    a.mime = std::move(mime);
    m.attachments.push_back(std::move(a));
  }
  // Frees the data URIs; m.html already holds its own copies of the ones it uses.
  inline_parts.clear();

  std::vector<std::string> refs = header_texts(headers.value("References"));
  if (auto id = header_text(headers.value("Message-ID")); id && !id->empty()) {
    m.message_id = *id;
    // The message's own id goes last, so a reply's chain ends with the message it answers:
    // References a@x b@x and Message-ID c@x give "<a@x> <b@x> <c@x>".
    refs.push_back(*id);
  }
  for (const std::string& r : refs) {
    if (!m.references.empty()) m.references += ' ';
    // strip_angles runs first, so ids that already carry brackets are not bracketed twice.
    m.references += "<" + strip_angles(r) + ">";
  }

  if (auto subject = header_text(headers.value("Subject"))) {
    m.subject = trim_white_space(*subject);
  }
  m.reply_to = collect_addresses(headers.value("Reply-To"));
  m.to = collect_addresses(headers.value("To"));
  m.cc = collect_addresses(headers.value("Cc"));
  // A Date header that does not parse leaves date empty rather than zero.
  if (auto date = headers.value("Date"); date && date->date()) m.date = date->date()->seconds;
  return m;
}

Result<AttachmentContent> get_attachment(std::span<const uint8_t> raw, uint64_t index) {
  return get_attachment(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                        index);
}

Result<AttachmentContent> get_attachment(std::string_view raw, uint64_t index) {
  auto parsed = MimeMessage::parse(raw);
  if (!parsed) return CommandError::other(UNREADABLE_MESSAGE);
  // Checked here because content_at indexes the list directly.
  if (index >= parsed->attachments().size()) {
    return CommandError::other(ATTACHMENT_NOT_FOUND_MESSAGE);
  }
  return content_at(*parsed, index);
}

std::vector<AttachmentContent> attachment_from_part(const MimeMessage& message) {
  std::vector<AttachmentContent> out;
  out.reserve(message.attachments().size());
  for (uint64_t pos = 0; pos < message.attachments().size(); ++pos) {
    out.push_back(content_at(message, pos));
  }
  return out;
}

// Example: the name Doe, Jane with j@x and a bare b@y give "Doe, Jane" <j@x>, b@y with the name in
// quotes.
std::string format_address_list(const std::vector<MailAddress>& list) {
  std::string out;
  for (const MailAddress& a : list) {
    if (!out.empty()) out += ", ";
    if (a.name.empty()) {
      out += a.addr;
    } else {
      out += needs_quoting(a.name) ? quoted_string(a.name) : a.name;
      out += " <" + a.addr + ">";
    }
  }
  return out;
}

Json mail_address_list_json(const std::vector<MailAddress>& list) {
  Json array = Json::array();
  for (const MailAddress& a : list) array.push_back(Json{{"name", a.name}, {"addr", a.addr}});
  return array;
}

void serialize_mail_address_list(Json& object, const std::string& key,
                                 const std::vector<MailAddress>& list) {
  object[key] = mail_address_list_json(list);
}

Json attachment_info_json(const AttachmentInfo& a) {
  Json j = Json::object();
  j["index"] = a.index;
  j["name"] = a.name;
  j["mime"] = a.mime;
  j["size"] = a.size;
  // A missing preview is written as JSON null rather than left out.
  j["image"] = a.image ? Json(*a.image) : Json(nullptr);
  j["dangerous"] = a.dangerous;
  return j;
}

void serialize_attachments(Json& object, const std::vector<AttachmentInfo>& list) {
  Json array = Json::array();
  for (const AttachmentInfo& a : list) array.push_back(attachment_info_json(a));
  // Replaces any existing "attachments" value of object.
  object["attachments"] = std::move(array);
}

}  // namespace ormel
