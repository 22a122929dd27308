#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace ormel::test {
namespace small_disk {

constexpr const char* FILLER = ".filler";

std::mutex g_mutex;
bool g_own_namespace = false;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("small disk: " + what + ": " + std::strerror(errno));
}

}  // namespace small_disk

using small_disk::fail;

bool SmallDisk::available() { return ::geteuid() == 0; }

namespace small_disk {

// The namespace of this process's own, made once (the caller holds g_mutex).
void own_namespace() {
  if (g_own_namespace) return;
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the namespace this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  g_own_namespace = true;
}

}  // namespace small_disk

bool SmallDisk::prepare() {
  if (!available()) return false;
  std::lock_guard lock(small_disk::g_mutex);
  try {
    small_disk::own_namespace();
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

SmallDisk::SmallDisk(uint64_t bytes) : own_(std::in_place), path_(own_->path()) { mount(bytes); }

SmallDisk::SmallDisk(uint64_t bytes, const std::filesystem::path& at) : path_(at) { mount(bytes); }

void SmallDisk::mount(uint64_t bytes) {
  std::lock_guard lock(small_disk::g_mutex);
  small_disk::own_namespace();
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("ormel-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0)
    fail("mount tmpfs on " + path_.string());
}

SmallDisk::~SmallDisk() { ::umount2(path_.c_str(), MNT_DETACH); }

uint64_t SmallDisk::free_bytes() const {
  struct statvfs fs {};
  if (::statvfs(path_.c_str(), &fs) != 0) fail("statvfs");
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void SmallDisk::leave_free(uint64_t left) {
  // The filler grows or shrinks where it is: the disk never has more room for a moment than it
  // is left with, while a program may be writing to it.
  const std::string filler = (path_ / small_disk::FILLER).string();
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("open filler");
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("stat filler");
  const uint64_t held = static_cast<uint64_t>(st.st_size);
  const uint64_t room = free_bytes();
  if (room < left) {
    const uint64_t give = std::min<uint64_t>(held, left - room);
    if (::ftruncate(fd, static_cast<off_t>(held - give)) != 0) fail("shrink filler");
  } else {
    // Written, not only sized: a tmpfs counts the pages a file really holds.
    const std::string block(1 << 16, 'f');
    uint64_t to_take = room - left;
    while (to_take > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(to_take, block.size()));
      const ssize_t w = ::write(fd, block.data(), n);
      if (w <= 0) break;
      to_take -= static_cast<uint64_t>(w);
    }
  }
  ::close(fd);
}

}  // namespace ormel::test
