/*
 * Writes attachment bytes to disk in folders this user owns, under names that fit one file-name
 * component. The folder helpers create with mode 0700 and then check with lstat that the result is
 * a real folder of the effective user. The file writers open with O_NOFOLLOW, write everything,
 * set the zone attribute while the descriptor is open, then close, and remove the file when
 * writing or closing fails.
 */
#include "read/attachment_files.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "util/utf8_text.h"

namespace ormel {
namespace {

// Longest file-name component, in bytes.
constexpr size_t NAME_LIMIT = NAME_MAX;

// The first `limit` bytes of `s`, not cutting a UTF-8 character.
std::string utf8_prefix(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls before a character's lead
  // byte; e.g. "aé" (61 C3 A9) with limit 2 sees A9 at index 2, steps to 1 and gives "a". s[limit]
  // exists because size > limit here.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// stem + suffix + ext, the stem shortened so that the whole fits in one component.
std::string fitted(const std::string& stem, const std::string& suffix, std::string ext) {
  // The extension is capped at half the limit so the stem always keeps room; with NAME_MAX 255,
  // ext ".pdf" and suffix " (3)" leave 247 bytes for the stem.
  if (ext.size() > NAME_LIMIT / 2) ext = utf8_prefix(ext, NAME_LIMIT / 2);
  size_t room = NAME_LIMIT - suffix.size() - ext.size();
  return utf8_prefix(stem, room) + suffix + ext;
}

CommandError errno_error(int err) { return file_error(errno_cause(err)); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes and closes; on failure removes the file and gives the error.
Status finish_file(int fd, const std::filesystem::path& path, std::string_view data,
                   ZoneMark mark) {
  bool ok = write_all(fd, data);
  // errno is saved right after writing, before fsetxattr or close can overwrite it.
  int err = ok ? 0 : errno;
  if (mark == ZoneMark::Internet) {
    (void)fsetxattr(fd, ZONE_ATTRIBUTE, ZONE_IDENTIFIER.data(), ZONE_IDENTIFIER.size(), 0);
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // A partly written file is unlinked so no truncated copy stays behind; the saved error is
  // reported, not the unlink's.
  if (!ok) {
    ::unlink(path.c_str());
    return errno_error(err);
  }
  return {};
}

// A folder that is really a folder of this user, not a link to somewhere else.
Status check_own_folder(const std::filesystem::path& dir) {
  struct stat st;
  // lstat, not stat: a symbolic link at dir is not followed, so it fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) return errno_error(errno);
  if (!S_ISDIR(st.st_mode)) return file_error(fill_text(NOT_A_FOLDER_TEXT, {dir.string()}));
  // A folder made first by another user in a shared parent is refused here.
  if (st.st_uid != ::geteuid()) return file_error(fill_text(FOLDER_OF_OTHER_USER_TEXT, {dir.string()}));
  // Any group or other permission bit (e.g. 0755) is cut back to 0700; an already private folder
  // is left untouched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errno_error(errno);
  return {};
}

Result<std::filesystem::path> make_own_folder(const std::filesystem::path& dir) {
  // An existing entry is accepted only to be checked next, since it may be a link or another
  // user's.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno);
  if (auto s = check_own_folder(dir); !s) return s.take_error();
  return dir;
}

}  // namespace

CommandError file_error(const std::error_code& ec) {
  // The system's errors by their number, in Swedish; any other by its own words.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return file_error(errno_cause(ec.value()));
  return file_error(ec.message());
}

CommandError no_program_error() { return CommandError::other(NO_PROGRAM_MESSAGE); }

std::string file_name_string(std::string_view path) {
  std::string last;
  size_t pos = 0;
  // The <= lets a trailing slash give one last empty part; empty and "." parts are skipped, so
  // "/a/b/./" gives "b" and "/" gives "".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view part =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && part != ".") last = std::string(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (last == "..") return {};
  return last;
}

void write_zone_identifier(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link at path fail to open, so the mark never lands on a link's target.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsetxattr(fd, ZONE_ATTRIBUTE, ZONE_IDENTIFIER.data(), ZONE_IDENTIFIER.size(), 0);
  ::close(fd);
}

std::optional<std::filesystem::path> downloads_dir() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) {
    return std::filesystem::path(dir);
  }
  const char* home = g_get_home_dir();
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

Result<std::filesystem::path> private_temp_dir_in(const std::filesystem::path& base) {
  return make_own_folder(base / ("ormel-bilagor-" + std::to_string(::geteuid())));
}

Result<std::filesystem::path> private_temp_dir() { return private_temp_dir_in(g_get_tmp_dir()); }

Result<std::filesystem::path> private_subdir(const std::filesystem::path& parent,
                                             const std::string& name) {
  return make_own_folder(parent / name);
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

Result<std::filesystem::path> write_private_file(const std::filesystem::path& folder,
                                                 const std::string& name, std::string_view data,
                                                 ZoneMark mark) {
  auto [stem, ext] = split_extension(name);
  std::filesystem::path path = folder / fitted(stem, "", ext);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(errno);
  if (auto s = finish_file(fd, path, data, mark); !s) return s.take_error();
  return path;
}

Result<std::filesystem::path> save_to_free_name(const std::filesystem::path& folder,
                                                const std::string& name, std::string_view data,
                                                ZoneMark mark) {
  auto [stem, ext] = split_extension(name);
  // n = 0 tries the plain name; if "rapport.pdf" and "rapport (1).pdf" exist, the third pass
  // writes "rapport (2).pdf".
  for (uint64_t n = 0;; ++n) {
    std::string suffix = n == 0 ? "" : " (" + std::to_string(n) + ")";
    std::filesystem::path candidate = folder / fitted(stem, suffix, ext);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a taken name moves on to the next number; any other error ends the search.
      if (errno == EEXIST) continue;
      return errno_error(errno);
    }
    if (auto s = finish_file(fd, candidate, data, mark); !s) return s.take_error();
    return candidate;
  }
}

}  // namespace ormel
