/*
 * Provides a scratch file with no name in the file system, opened once at construction. It is
 * written sequentially with write and read back by offset through pread, either whole or in pieces
 * handed to a callback. Each object owns its descriptor, a move leaves the source at -1, and a
 * failed open is kept as an errno and its text rather than thrown.
 */
#include "util/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ormel {
namespace {

std::string temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// An anonymous file where the file system offers one, else a named one removed at once.
int open_unlinked(std::string& error, int& number) {
  const std::string dir = temp_folder();
  // If O_TMPFILE is refused, only the named fallback's failure is reported.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/ormel-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    number = errno;
    error = std::strerror(number);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

SpoolFile::SpoolFile() { fd_ = open_unlinked(error_, error_number_); }

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(other.fd_), error_(std::move(other.error_)), error_number_(other.error_number_) {
  other.fd_ = -1;
}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    error_ = std::move(other.error_);
    error_number_ = other.error_number_;
    other.fd_ = -1;
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t SpoolFile::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

ptrdiff_t SpoolFile::read_at(uint64_t offset, char* buffer, size_t size) const {
  size_t done = 0;
  while (done < size) {
    // pread leaves the file offset alone, so reads never move where write appends next.
    const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // At end of file the short count is returned instead of a failure.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ptrdiff_t>(done);
}

std::string SpoolFile::read_all() const {
  std::string out(static_cast<size_t>(size()), '\0');
  const ptrdiff_t n = out.empty() ? 0 : read_at(0, out.data(), out.size());
  // A read error yields an empty string, the same as an empty file.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool SpoolFile::read_pieces(const std::function<bool(std::string_view piece)>& take) const {
  const uint64_t end = size();
  std::string piece(static_cast<size_t>(std::min<uint64_t>(CHUNK, end)), '\0');
  for (uint64_t at = 0; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
    const ptrdiff_t n = read_at(at, piece.data(), want);
    // A read error, or a file that ended before its earlier size, reports false. take returning
    // false stops the loop early yet still reports true.
    if (n <= 0) return false;
    if (!take(std::string_view(piece.data(), static_cast<size_t>(n)))) return true;
    at += static_cast<uint64_t>(n);
  }
  return true;
}

bool SpoolFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace ormel
