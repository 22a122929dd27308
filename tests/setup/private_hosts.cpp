#include "private_hosts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace ormel::test {
namespace {

std::mutex g_mutex;
bool g_made = false;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("private hosts: " + what + ": " + std::strerror(errno));
}

void write_in_place(const std::string& path, const std::string& text) {
  // Written in place: the bind mount refers to this inode.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fail("open " + path);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      fail("write " + path);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void make_namespace() {
  char path[] = "/tmp/ormel-hosts-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) fail("mkstemp");
  ::fchmod(fd, 0644);
  struct stat ours {};
  ::fstat(fd, &ours);
  ::close(fd);
  auto give_up = [&](const std::string& what) {
    int saved = errno;
    ::unlink(path);
    errno = saved;
    fail(what);
  };
  if (::unshare(CLONE_NEWNS) != 0) give_up("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the namespace this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("make / private");
  if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) give_up("bind /etc/hosts");
  // Never write to the machine's own file: /etc/hosts must now be ours.
  struct stat seen {};
  if (::stat("/etc/hosts", &seen) != 0 || seen.st_ino != ours.st_ino || seen.st_dev != ours.st_dev)
    give_up("/etc/hosts is not the private file");
  // The mount keeps the file; its name is not needed any more and leaves nothing behind.
  ::unlink(path);
  g_made = true;
}

}  // namespace

void set_private_hosts(const std::vector<HostEntry>& entries) {
  std::lock_guard lock(g_mutex);
  if (!g_made) make_namespace();
  std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  for (const auto& [name, address] : entries) text += address + "\t" + name + "\n";
  write_in_place("/etc/hosts", text);
}

}  // namespace ormel::test
