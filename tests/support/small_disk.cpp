#include "support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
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

SmallDisk::SmallDisk(uint64_t bytes) {
  std::lock_guard lock(small_disk::g_mutex);
  if (!small_disk::g_own_namespace) {
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    // Nothing mounted here may reach the namespace this process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
    small_disk::g_own_namespace = true;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("ormel-small-disk", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0)
    fail("mount tmpfs on " + dir_.path().string());
}

SmallDisk::~SmallDisk() { ::umount2(dir_.path().c_str(), MNT_DETACH); }

uint64_t SmallDisk::free_bytes() const {
  struct statvfs fs {};
  if (::statvfs(dir_.path().c_str(), &fs) != 0) fail("statvfs");
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void SmallDisk::leave_free(uint64_t left) {
  const std::string filler = (dir_ / small_disk::FILLER).string();
  ::unlink(filler.c_str());
  const uint64_t room = free_bytes();
  if (room <= left) return;
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open filler");
  // Written, not only sized: a tmpfs counts the pages a file really holds.
  const std::string block(1 << 16, 'f');
  uint64_t to_take = room - left;
  while (to_take > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to_take, block.size()));
    const ssize_t w = ::write(fd, block.data(), n);
    if (w <= 0) break;
    to_take -= static_cast<uint64_t>(w);
  }
  ::close(fd);
}

}  // namespace ormel::test
