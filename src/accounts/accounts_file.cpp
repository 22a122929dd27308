/*
 * Reads and writes the accounts file, a JSON array of account records. Reading loads the whole
 * file, refuses a byte order mark or invalid UTF-8, and then runs a strict SAX reader. That reader
 * takes each record either as an object with named keys or as a positional array. It fails the
 * whole parse on a duplicate key, a null or wrong-typed value, a port outside 0..65535 or a
 * missing required field. Writing prints fourteen fields a record, writes a temporary file,
 * flushes it, and renames it over the real one. The state-level save first copies aside a file
 * that start-up could not read, so it is never silently overwritten.
 */
#include "accounts/accounts_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "state/app_state.h"
#include "util/utf8_text.h"
#include "accounts/texts.h"

namespace ormel {
namespace {

// ---- reading -------------------------------------------------------------------------------

constexpr size_t FIELD_COUNT = 11;  // the fields the file provides; the rest are recomputed
// Fields 0..8 (id through color) must be present in every record; signature and username may be
// absent.
constexpr size_t REQUIRED_FIELDS = 9;
// A key's position here is its field index; IMAP_PORT and SMTP_PORT must stay equal to the
// positions of "imap_port" and "smtp_port", and text_field maps every other index.
constexpr std::array<const char*, FIELD_COUNT> FILE_KEYS = {
    "id",        "name",      "email", "provider",  "imap_host", "imap_port",
    "smtp_host", "smtp_port", "color", "signature", "username"};
constexpr size_t IMAP_PORT = 5;
constexpr size_t SMTP_PORT = 7;

bool is_port_field(size_t f) { return f == IMAP_PORT || f == SMTP_PORT; }

// Gives null for the two port indices; value() calls it only after is_port_field has ruled those
// out.
std::string* text_field(Account& a, size_t f) {
  switch (f) {
    case 0: return &a.id;
    case 1: return &a.name;
    case 2: return &a.email;
    case 3: return &a.provider;
    case 4: return &a.imap_host;
    case 6: return &a.smtp_host;
    case 8: return &a.color;
    case 9: return &a.signature;
    case 10: return &a.username;
    default: return nullptr;
  }
}

// Strict reader of the accounts file on the SAX interface, so that what a DOM parser would
// quietly accept (a second value for a key, null for a text) is refused.
class AccountsReader final : public nlohmann::json_sax<Json> {
 public:
  // Completed records in file order; meaningful only when finished() is true.
  std::vector<Account> accounts;
  bool finished() const { return where_ == Where::Done; }

  // Nulls, booleans, floats and binary are Kind::Other, which value() refuses for every field, but
  // they pass when they belong to a skipped key.
  bool null() override { return value(Kind::Other); }
  bool boolean(bool) override { return value(Kind::Other); }
  // An integer outside 0..65535 arrives as port -1, so value() fails; for example 70000 aborts the
  // whole parse, and an integer for a text field is refused as well.
  bool number_integer(number_integer_t v) override {
    return value(Kind::Port, v >= 0 && v <= 65535 ? static_cast<int>(v) : -1);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value(Kind::Port, v <= 65535 ? static_cast<int>(v) : -1);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& s) override { return value(Kind::Text, 0, &s); }
  bool binary(binary_t&) override { return value(Kind::Other); }

  // Inside a skipped value, objects only deepen the skip; otherwise an object is accepted only as
  // a record directly inside the top-level list.
  bool start_object(std::size_t) override {
    if (skip_depth_ > 0 || skip_next_) return enter_skip();
    if (where_ != Where::List) return false;
    begin_record(Where::Object);
    return true;
  }
  // Duplicates are caught per object even for unknown keys. An unknown key such as "label", which
  // append_account writes, sets skip_next_ so that its value, scalar or compound, is passed over.
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (where_ != Where::Object) return false;
    if (!keys_seen_.insert(k).second) return false;  // a key twice in one object
    pending_ = FIELD_COUNT;
    skip_next_ = true;
    for (size_t f = 0; f < FIELD_COUNT; ++f) {
      if (k == FILE_KEYS[f]) {
        pending_ = f;
        skip_next_ = false;
        break;
      }
    }
    return true;
  }
  // A record that lacks any of the first nine fields fails the whole file, not just that record.
  bool end_object() override {
    if (skip_depth_ > 0) return leave_skip();
    if (where_ != Where::Object) return false;
    for (size_t f = 0; f < REQUIRED_FIELDS; ++f)
      if (!seen_[f]) return false;
    return end_record();
  }
  // The first array opens the top-level list, and an array inside it is a positional record; any
  // array deeper than that, not being skipped, is refused.
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0 || skip_next_) return enter_skip();
    if (where_ == Where::Top) {
      where_ = Where::List;
      return true;
    }
    if (where_ != Where::List) return false;
    begin_record(Where::Positional);
    return true;
  }
  // A positional record needs at least nine values; closing the top-level list is what makes
  // finished() true.
  bool end_array() override {
    if (skip_depth_ > 0) return leave_skip();
    if (where_ == Where::Positional) {
      if (positional_count_ < REQUIRED_FIELDS) return false;
      return end_record();
    }
    if (where_ == Where::List) {
      where_ = Where::Done;
      return true;
    }
    return false;
  }
  // Any syntax error ends the parse as a failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Where { Top, List, Object, Positional, Done };
  enum class Kind { Text, Port, Other };

  // The compound value consumes the pending skip, so skip_next_ is cleared and depth counts the
  // containers until the matching end.
  bool enter_skip() {
    skip_next_ = false;
    ++skip_depth_;
    return true;
  }
  bool leave_skip() {
    --skip_depth_;
    return true;
  }

  // Resets every per-record field so that values and keys from the previous record cannot count
  // toward this one.
  void begin_record(Where w) {
    where_ = w;
    current_ = Account{};
    seen_.reset();
    keys_seen_.clear();
    positional_count_ = 0;
    pending_ = FIELD_COUNT;
  }
  bool end_record() {
    accounts.push_back(std::move(current_));
    where_ = Where::List;
    return true;
  }

  // A scalar value. `port` is the value of an integer in 0..65535, or -1 out of range.
  bool value(Kind kind, int port = -1, std::string* text = nullptr) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    size_t field;
    // In an object the value fills the field named by the preceding key; in a positional record
    // the nth value fills field n. A twelfth positional value, or a bare scalar in the list, has
    // no field and fails.
    if (where_ == Where::Object && pending_ < FIELD_COUNT) {
      field = pending_;
      pending_ = FIELD_COUNT;
    } else if (where_ == Where::Positional && positional_count_ < FIELD_COUNT) {
      field = positional_count_++;
    } else {
      return false;
    }
    // "imap_port": "993" is Text for a port field and "imap_host": 993 is Port for a text field;
    // both are refused.
    if (is_port_field(field)) {
      if (kind != Kind::Port || port < 0) return false;
      (field == IMAP_PORT ? current_.imap_port : current_.smtp_port) = static_cast<uint16_t>(port);
    } else {
      if (kind != Kind::Text) return false;
      *text_field(current_, field) = std::move(*text);
    }
    seen_.set(field);
    return true;
  }

  Where where_ = Where::Top;
  Account current_;
  std::bitset<FIELD_COUNT> seen_;
  std::set<std::string> keys_seen_;
  size_t positional_count_ = 0;
  size_t pending_ = FIELD_COUNT;  // the field whose value comes next, or FIELD_COUNT for none
  bool skip_next_ = false;        // the next value belongs to a key that is not ours
  int skip_depth_ = 0;            // depth inside a skipped object or array
};

// ---- files ---------------------------------------------------------------------------------

std::string errno_text(int err) { return errno_cause(err); }

// Separates a missing file (ENOENT) from other failures, so a fresh data directory is not treated
// like an unreadable file.
enum class ReadOutcome { Ok, Missing, Failed };

// Reads in 64 KiB blocks and retries reads interrupted by signals; `err` is set only on failure.
ReadOutcome read_whole_file(const std::filesystem::path& path, std::string& out, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

// A write may take fewer bytes than offered, so it loops on the remainder and retries EINTR.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `bytes` to `path` and flushes them to disk; 0 or the errno of the failure. `flags`
// add O_TRUNC or O_EXCL.
int write_file_synced(const std::filesystem::path& path, std::string_view bytes, int flags) {
  // New files are created readable by the owner only; errno is taken before close so close cannot
  // overwrite it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return errno;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

// Makes a rename in `dir` durable; a failure only weakens durability, so it is not reported.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies the accounts file that start-up could not read to "konton.json.bad-<now>" (with a
// suffix should that name be taken). A file that has gone meanwhile needs no copy.
Status keep_unreadable_file(const std::filesystem::path& data_dir, int64_t now) {
  std::string bytes;
  int err = 0;
  switch (read_whole_file(data_dir / ACCOUNTS_FILE_NAME, bytes, err)) {
    case ReadOutcome::Missing: return {};
    case ReadOutcome::Failed: return file_error(errno_text(err));
    case ReadOutcome::Ok: break;
  }
  std::string base = std::string(ACCOUNTS_BAD_COPY_PREFIX) + std::to_string(now);
  // Tries the base name, then base.1 up to base.99; O_EXCL turns a taken name into EEXIST and the
  // next attempt. For example, with base and base.1 present, the copy goes to base.2. Any other
  // error stops at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = attempt == 0 ? base : base + "." + std::to_string(attempt);
    int werr = write_file_synced(data_dir / name, bytes, O_EXCL);
    if (werr == 0) {
      sync_directory(data_dir);
      return {};
    }
    if (werr != EEXIST) return file_error(errno_text(werr));
  }
  return file_error(errno_text(EEXIST));
}

void append_field_key(std::string& out, const char* key, bool pretty) {
  append_json_string(out, key);
  out += pretty ? ": " : ":";
}

// The fourteen fields in declaration order; `pretty` gives the file's one-field-a-line form.
void append_account(std::string& out, const Account& a, bool pretty) {
  // The pretty form indents records by two spaces and fields by four, one field a line; the
  // compact form has no whitespace.
  const char* sep = pretty ? ",\n    " : ",";
  out += pretty ? "  {\n    " : "{";
  auto text = [&](const char* key, const std::string& v, bool last = false) {
    append_field_key(out, key, pretty);
    append_json_string(out, v);
    if (!last) out += sep;
  };
  auto number = [&](const char* key, uint16_t v) {
    append_field_key(out, key, pretty);
    out += std::to_string(v);
    out += sep;
  };
  text("id", a.id);
  text("name", a.name);
  text("email", a.email);
  text("provider", a.provider);
  text("imap_host", a.imap_host);
  number("imap_port", a.imap_port);
  text("smtp_host", a.smtp_host);
  number("smtp_port", a.smtp_port);
  text("color", a.color);
  text("signature", a.signature);
  text("username", a.username);
  text("label", a.label);
  text("password_help", a.password_help);
  append_field_key(out, "app_password", pretty);
  out += a.app_password ? "true" : "false";
  out += pretty ? "\n  }" : "}";
}

}  // namespace

CommandError file_error(const std::string& cause) {
  return CommandError::other(fill_text(FILE_ERROR_MESSAGE, {cause}));
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t len = decode_utf8_at(text, i, cp);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::optional<std::vector<Account>> parse_accounts(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;  // the JSON reader would skip it
  if (!is_valid_utf8(text)) return std::nullopt;
  AccountsReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  // A false return and an exception both mean refusal; finished() also requires the top-level list
  // to have closed, so a top-level object or empty text fails.
  if (!ok || !reader.finished()) return std::nullopt;
  return std::move(reader.accounts);
}

// A missing file and an unreadable one both leave `accounts` empty; only the flags tell them
// apart.
LoadedAccounts read_accounts_file(const std::filesystem::path& data_dir) {
  LoadedAccounts result;
  std::string text;
  int err = 0;
  switch (read_whole_file(data_dir / ACCOUNTS_FILE_NAME, text, err)) {
    case ReadOutcome::Missing: result.missing = true; return result;
    case ReadOutcome::Failed: result.unreadable = true; return result;
    case ReadOutcome::Ok: break;
  }
  auto parsed = parse_accounts(text);
  if (!parsed) {
    result.unreadable = true;
    return result;
  }
  result.accounts = std::move(*parsed);
  return result;
}

// Drops those flags, so callers cannot distinguish a missing file from a broken one.
std::vector<Account> load_accounts(const std::filesystem::path& data_dir) {
  return read_accounts_file(data_dir).accounts;
}

std::string accounts_file_text(const std::vector<Account>& accounts) {
  // Otherwise the output is "[\n", records separated by ",\n", then "\n]".
  if (accounts.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (i > 0) out += ",\n";
    append_account(out, accounts[i], /*pretty=*/true);
  }
  out += "\n]";
  return out;
}

// The temporary file is truncated and synced before the rename, so the real file holds either the
// old or the new list, never a partial write. Syncing the directory afterwards makes the rename
// itself durable.
Status save_accounts(const std::filesystem::path& data_dir, const std::vector<Account>& accounts) {
  const auto tmp = data_dir / ACCOUNTS_TEMP_FILE_NAME;
  if (int err = write_file_synced(tmp, accounts_file_text(accounts), O_TRUNC); err != 0)
    return file_error(errno_text(err));
  if (::rename(tmp.c_str(), (data_dir / ACCOUNTS_FILE_NAME).c_str()) != 0)
    return file_error(errno_text(errno));
  sync_directory(data_dir);
  return {};
}

// The flag is cleared only after the copy succeeds; if copying fails, nothing is saved and the
// unreadable file stays in place.
Status save_accounts(AppState& state) {
  if (state.unreadable_accounts_file) {
    if (Status kept = keep_unreadable_file(state.data_dir, state.now()); !kept) return kept;
    state.unreadable_accounts_file = false;
  }
  return save_accounts(state.data_dir, state.accounts);
}

// Holds the lock in shared mode and returns a copy of the first account with this id, so the
// caller keeps nothing that points into state.accounts.
Result<Account> find_account(AppState& state, const std::string& id) {
  std::shared_lock lock(state.accounts_mutex);
  for (const auto& a : state.accounts)
    if (a.id == id) return clone_account(a);
  return CommandError::other(ACCOUNT_GONE_MESSAGE);
}

std::vector<std::string> account_ids(AppState& state) {
  std::shared_lock lock(state.accounts_mutex);
  std::vector<std::string> ids;
  ids.reserve(state.accounts.size());
  for (const auto& a : state.accounts) ids.push_back(a.id);
  return ids;
}

Account clone_account(const Account& account) { return account; }

std::string account_to_json(const Account& account) {
  std::string out;
  append_account(out, account, /*pretty=*/false);
  return out;
}

Json account_json(const Account& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["email"] = a.email;
  j["provider"] = a.provider;
  j["imap_host"] = a.imap_host;
  j["imap_port"] = a.imap_port;
  j["smtp_host"] = a.smtp_host;
  j["smtp_port"] = a.smtp_port;
  j["color"] = a.color;
  j["signature"] = a.signature;
  j["username"] = a.username;
  j["label"] = a.label;
  j["password_help"] = a.password_help;
  j["app_password"] = a.app_password;
  return j;
}

Json account_result_json(Account account) { return account_json(account); }

// Copies under the shared lock and builds the JSON after releasing it, so the lock is not held
// while serialising.
Json get_accounts(AppState& state) {
  std::vector<Account> copies;
  {
    std::shared_lock lock(state.accounts_mutex);
    copies.reserve(state.accounts.size());
    for (const auto& a : state.accounts) copies.push_back(clone_account(a));
  }
  Json list = Json::array();
  for (const auto& a : copies) list.push_back(account_json(a));
  return list;
}

}  // namespace ormel
