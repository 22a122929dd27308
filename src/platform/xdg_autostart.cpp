#include "platform/xdg_autostart.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/texts.h"

namespace ormel {
namespace {

constexpr const char* ENTRY_NAME = "se.ormel.mail.desktop";
constexpr const char* AUTOSTART_ARG = "--autostart";
constexpr size_t MAX_ENTRY_BYTES = 1 << 20;

std::string errno_cause(const std::filesystem::path& path, int err) {
  return path.string() + ": " + std::strerror(err);
}

// mkdir -p, new folders private to the user (as the base directory rules ask).
Expected<void, std::string> make_folders(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return errno_cause(built, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno_cause(dir, errno);
  if (!S_ISDIR(st.st_mode)) return errno_cause(dir, ENOTDIR);
  return {};
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Desktop-entry string values: \s \n \t \r \\ (any other escape is kept as written).
std::string unescape_value(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char c = v[++i];
    switch (c) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The keys of the [Desktop Entry] group this program looks at (the last of a repeated key).
struct EntryKeys {
  std::optional<std::string> exec, hidden, gnome_enabled;
};

EntryKeys read_entry(const std::string& text) {
  EntryKeys keys;
  bool in_group = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      in_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = line.substr(eq + 1);
    size_t start = value.find_first_not_of(" \t");
    value.erase(0, start == std::string::npos ? value.size() : start);
    if (key == "Exec") keys.exec = unescape_value(value);
    else if (key == "Hidden") keys.hidden = trim(value);
    else if (key == "X-GNOME-Autostart-enabled") keys.gnome_enabled = trim(value);
  }
  return keys;
}

// Booleans as GLib reads them for the session: "true"/"1" and "false"/"0".
bool is_true(const std::optional<std::string>& v) { return v && (*v == "true" || *v == "1"); }
bool is_false(const std::optional<std::string>& v) { return v && (*v == "false" || *v == "0"); }

std::optional<std::filesystem::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// The Exec value that starts `program` with "--autostart": the path in double quotes with
// ", `, $ and \ escaped, "%" doubled, then written as a desktop-entry string value.
std::string autostart_exec_value(const std::string& program) {
  // The argument in double quotes: always valid, whatever the path holds.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // "%" starts a field code
    quoted += c;
  }
  quoted += "\" ";
  quoted += AUTOSTART_ARG;
  // Then as a string value of the entry.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// The program an Exec value (already unescaped as a string value) starts: its first argument,
// unquoted as the desktop does; empty when there is none.
std::string exec_value_program(const std::string& exec_value) {
  // Field codes first (as the desktop expands them): "%%" is a "%"; the path has no other.
  std::string s;
  for (size_t i = 0; i < exec_value.size(); ++i) {
    if (exec_value[i] == '%' && i + 1 < exec_value.size()) {
      if (exec_value[i + 1] == '%') s += '%';
      ++i;
      continue;
    }
    s += exec_value[i];
  }
  size_t i = s.find_first_not_of(' ');
  if (i == std::string::npos) return {};
  std::string out;
  if (s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size() &&
          std::strchr("\"`$\\", s[i + 1]) != nullptr)
        ++i;
      out += s[i];
    }
    if (i >= s.size()) return {};  // no closing quote
    return out;
  }
  for (; i < s.size() && s[i] != ' '; ++i) out += s[i];
  return out;
}

}  // namespace

std::optional<std::filesystem::path> XdgAutostart::entry_path() const {
  std::filesystem::path config = options_.config_home;
  if (config.empty()) {
    // A relative value is not valid and is ignored.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
      config = x;
    } else if (auto home = home_folder()) {
      config = *home / ".config";
    } else {
      return std::nullopt;
    }
  }
  return config / "autostart" / ENTRY_NAME;
}

std::filesystem::path XdgAutostart::executable() const {
  if (!options_.executable.empty()) return options_.executable;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // After the file was replaced (an update) the link still names the old path.
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() &&
      exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return exe;
}

Expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::string(NO_CONFIG_FOLDER_CAUSE);
  std::string program = executable().string();
  if (program.empty()) return std::string(NO_EXECUTABLE_CAUSE);
  if (!g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr))
    return std::string(EXECUTABLE_NOT_TEXT_CAUSE);

  std::string entry = std::string("[Desktop Entry]\n") + "Type=Application\n" +
                      "Name=" + AUTOSTART_ENTRY_NAME + "\n" +
                      "Comment=" + AUTOSTART_ENTRY_COMMENT + "\n" +
                      "Exec=" + autostart_exec_value(program) + "\n" +
                      "Icon=se.ormel.mail\n" + "Terminal=false\n" +
                      "X-GNOME-Autostart-enabled=true\n";

  std::filesystem::path dir = path->parent_path();
  if (auto made = make_folders(dir); !made) return made.take_error();
  std::string temp = (dir / ".se.ormel.mail.desktop.XXXXXX").string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno_cause(dir, errno);
  auto fail = [&](int err) -> Expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return errno_cause(*path, err);
  };
  if (!write_all(fd, entry)) return fail(errno ? errno : EIO);
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), path->c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::string(NO_CONFIG_FOLDER_CAUSE);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return errno_cause(*path, errno);
  return {};
}

Expected<bool, std::string> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::string(NO_CONFIG_FOLDER_CAUSE);
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return errno_cause(*path, errno);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return errno_cause(*path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > MAX_ENTRY_BYTES) break;  // no entry of ours is that long
  }
  ::close(fd);
  EntryKeys keys = read_entry(text);
  if (is_true(keys.hidden) || is_false(keys.gnome_enabled)) return false;
  if (!keys.exec) return false;
  std::string program = exec_value_program(*keys.exec);
  if (program.empty()) return false;
  std::filesystem::path exe = executable();
  if (program == exe.string()) return true;
  // Another name of the same file (a link to it) starts this program too.
  std::error_code ec;
  return std::filesystem::equivalent(program, exe, ec) && !ec;
}

}  // namespace ormel
