#include "compose/outgoing.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "accounts/accounts_file.h"
#include "compose/originals.h"
#include "compose/recipients.h"
#include "mime/headers.h"
#include "mime/message_builder.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

constexpr std::string_view HTML_PREFIX =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div class=\"ormel-body\" "
    "style=\"font-family:'Segoe UI',-apple-system,Helvetica,Arial,sans-serif;font-size:16px;"
    "line-height:1.5;color:#222222\">";
constexpr std::string_view HTML_SUFFIX = "</div></body></html>";

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const size_t n = decode_utf8_at(s, i, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

CommandError file_unreadable(std::string_view path) {
  return CommandError::input(fill_text(FILE_UNREADABLE_MESSAGE, {path_file_name(path).value_or("")}));
}

CommandError too_large() { return CommandError::input(ATTACHMENTS_TOO_LARGE_MESSAGE); }

// What the file system says about an attached path before anything is read: only a regular
// file (links followed) can be attached; a folder, a device or a named pipe never can, and a
// pipe or /dev/zero would never end.
Result<uint64_t> look_at_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return file_unreadable(path);
  return static_cast<uint64_t>(st.st_size);
}

// One of the user's files, open, with its size when opened: the message takes exactly that
// many bytes, read while it is written, so neither a growing file nor a large one is ever
// held in memory.
struct OpenedFile {
  OpenedFile(std::string name, int fd, uint64_t size) : name(std::move(name)), fd(fd), size(size) {}
  OpenedFile(OpenedFile&& other) noexcept
      : name(std::move(other.name)), fd(std::exchange(other.fd, -1)), size(other.size) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  std::string name;
  int fd;
  uint64_t size;
};

// Opened non-blocking so that a path swapped for a pipe since the look cannot hang the build;
// checked again to be a regular file.
Result<OpenedFile> open_user_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return file_unreadable(path);
  OpenedFile file(path_file_name(path).value_or(UNNAMED_ATTACHMENT), fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return file_unreadable(path);
  file.size = static_cast<uint64_t>(st.st_size);
  return file;
}

// The user's files in order, opened with no lock held. In send mode the sizes the file system
// reports are checked against the limit before any file is opened, and the sizes of the opened
// files decide in the end (a file can change between the look and the open).
Result<std::vector<OpenedFile>> open_user_files(const std::vector<std::string>& paths,
                                                uint64_t already, bool draft) {
  uint64_t reported = already;
  for (const auto& path : paths) {
    auto size = look_at_file(path);
    if (!size) return size.take_error();
    reported += *size;
  }
  if (!draft && reported > ATTACHMENT_LIMIT) return too_large();

  std::vector<OpenedFile> files;
  files.reserve(paths.size());
  uint64_t total = already;
  for (const auto& path : paths) {
    auto file = open_user_file(path);
    if (!file) return file.take_error();
    total += file->size;
    if (!draft && total > ATTACHMENT_LIMIT) return too_large();
    files.push_back(std::move(*file));
  }
  return files;
}

std::string trim_angle_brackets(std::string_view id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
  return std::string(id);
}

std::string message_id_host() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string host(buf);
  host = host.substr(0, host.find('.'));
  // Only what may stand in a message identifier unquoted.
  if (host.empty() || !is_valid_utf8(host)) return "localhost";
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '_')) return "localhost";
  }
  return host;
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
  std::string_view last;
  bool any = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    start = end + 1;
  }
  if (!any || last == "..") return std::nullopt;
  return lossy_utf8(last);
}

std::string wrap_html_body(std::string_view html) {
  std::string out;
  out.reserve(HTML_PREFIX.size() + html.size() + HTML_SUFFIX.size());
  out += HTML_PREFIX;
  out += html;
  out += HTML_SUFFIX;
  return out;
}

std::string attachment_content_type(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  const std::string ext =
      ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  static const std::pair<const char*, const char*> TYPES[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"zip", "application/zip"},
  };
  for (const auto& [e, type] : TYPES)
    if (ext == e) return type;
  return "application/octet-stream";
}

CommandError build_error(std::string_view description) {
  return CommandError::other(fill_text(BUILD_FAILED_MESSAGE, {description}));
}

std::string make_message_id() {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  id.reserve(36);
  while (id.size() < 36) {
    unsigned char bytes[64];
    ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom blocks until the pool is ready and cannot otherwise fail for a small buffer.
    if (n < 0) n = 0;
    for (ssize_t i = 0; i < n && id.size() < 36; ++i) {
      // 248 = 4 * 62: a larger byte would make the first letters likelier.
      if (bytes[i] < 248) id += ALPHABET[bytes[i] % 62];
    }
  }
  return "<" + id + "@" + message_id_host() + ">";
}

Result<OutgoingMessage> build_mime_message(const Account& account, const Compose& compose,
                                           std::vector<AttachmentContent> forwarded,
                                           const std::optional<ReplyIdentifiers>& reply,
                                           bool draft) {
  const auto sender = parse_address(account.email);
  if (!sender) return CommandError::other(INVALID_ACCOUNT_ADDRESS_MESSAGE);
  Mailbox from{std::nullopt, *sender};
  if (!trim_white_space(account.name).empty()) from.name = account.name;

  auto to = parse_recipients(compose.to, !draft);
  if (!to) return to.take_error();
  auto cc = parse_recipients(compose.cc, !draft);
  if (!cc) return cc.take_error();
  if (!draft && to->empty() && cc->empty()) return CommandError::input(NO_RECIPIENT_MESSAGE);

  MimeMessageBuilder builder;
  builder.set_from(from);
  builder.set_header("Subject", trim_white_space(compose.subject));
  builder.set_date_now();
  builder.set_message_id(make_message_id());
  builder.set_header("User-Agent", USER_AGENT);
  for (const auto& m : *to) builder.add_to(m);
  for (const auto& m : *cc) builder.add_cc(m);
  if (draft) {
    // What is not an address yet stays with the draft, as typed: all of it in encoded words,
    // so that text which looks like one comes back as it was typed, not decoded.
    for (const auto& [text, header] : {std::pair{&compose.to, DRAFT_TO_TEXT_HEADER},
                                       std::pair{&compose.cc, DRAFT_CC_TEXT_HEADER}}) {
      std::string kept;
      for (const auto& piece : unparsed_recipient_pieces(*text))
        kept += (kept.empty() ? "" : ", ") + piece;
      if (!kept.empty()) builder.set_header(header, encode_header_words(kept));
    }
  }
  std::vector<Mailbox> recipients = std::move(*to);
  recipients.insert(recipients.end(), cc->begin(), cc->end());

  if (reply && !reply->message_id.empty()) {
    builder.set_header("In-Reply-To", "<" + trim_angle_brackets(reply->message_id) + ">");
    builder.set_header("References", reply->references);
  }
  if (draft) builder.set_envelope(*sender, {*sender});

  uint64_t forwarded_bytes = 0;
  for (const auto& f : forwarded) forwarded_bytes += f.data.size();
  auto files = open_user_files(compose.attachments, forwarded_bytes, draft);
  if (!files) return files.take_error();

  const std::string html = compose.body_html ? trim_white_space(*compose.body_html) : "";
  MimePart text = make_text_part("plain", compose.body);
  MimePart body = html.empty() ? std::move(text)
                               : make_alternative(std::move(text),
                                                  make_text_part("html", wrap_html_body(html)));
  if (!files->empty() || !forwarded.empty()) {
    // The user's files first, then the forwarded ones.
    std::vector<MimePart> parts;
    parts.reserve(files->size() + forwarded.size());
    for (auto& f : *files) {
      const std::string type = attachment_content_type(f.name);
      parts.push_back(make_file_attachment_part(f.name, type, std::exchange(f.fd, -1), f.size));
    }
    for (const auto& a : forwarded) {
      const std::string type =
          is_valid_content_type(a.mime) ? a.mime : std::string("application/octet-stream");
      parts.push_back(make_attachment_part(a.name, type, a.data));
    }
    body = make_mixed(std::move(body), std::move(parts));
  }

  auto built = builder.finish(std::move(body));
  if (!built) return build_error(built.error());
  // A draft is only kept where it can be opened again; the page keeps the work meanwhile.
  if (draft && built->raw.size() > MAX_READABLE_MESSAGE) {
    return CommandError::input(
        fill_text(DRAFT_TOO_LARGE_TO_KEEP_MESSAGE, {std::to_string(DRAFT_FILES_LIMIT >> 20)}));
  }
  OutgoingMessage out;
  out.raw = std::move(built->raw);
  out.env_from = *sender;
  out.env_to = envelope_addresses_to_strings(recipients);
  return out;
}

Result<OutgoingMessage> build_outgoing_message(AppState& state, const Compose& compose,
                                               bool draft) {
  auto account = find_account(state, compose.account);
  if (!account) return account.take_error();
  auto forwarded = forwarded_attachments(state, compose);
  if (!forwarded) return forwarded.take_error();
  const auto reply = reply_identifiers(state, compose);
  return build_mime_message(*account, compose, std::move(*forwarded), reply, draft);
}

}  // namespace ormel
