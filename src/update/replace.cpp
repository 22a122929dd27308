#include "update/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ormel {
namespace {

UpdateFault errno_fault(const std::string& what) {
  return UpdateFault{what + ": " + std::strerror(errno)};
}

std::string temp_pattern(const std::filesystem::path& executable) {
  return (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX"))
      .string();
}

bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

bool can_replace(const std::filesystem::path& executable) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string name = temp_pattern(executable);
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

Fallible<bool> replace_file(const std::filesystem::path& executable, std::string_view bytes,
                            const ContentCheck& check) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return errno_fault(executable.string());
  std::string name = temp_pattern(executable);
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno_fault(executable.parent_path().string());
  auto fail = [&](const std::string& what) {
    UpdateFault f = errno_fault(what);
    ::close(fd);
    ::unlink(name.c_str());
    return f;
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    UpdateFault f = errno_fault("close");
    ::unlink(name.c_str());
    return f;
  }
  if (check) {
    std::string written;
    if (!read_whole(name, written)) {
      UpdateFault f = errno_fault("read back");
      ::unlink(name.c_str());
      return f;
    }
    if (auto ok = check(written); !ok) {
      ::unlink(name.c_str());
      return ok.take_error();
    }
  }
  if (::rename(name.c_str(), executable.c_str()) != 0) {
    UpdateFault f = errno_fault("rename");
    ::unlink(name.c_str());
    return f;
  }
  // The rename itself reaches the disk with the folder.
  int dir = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace ormel
