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
std::string g_file;  // the file bound over /etc/hosts, once made

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("private hosts: " + what + ": " + std::strerror(errno));
}

void write_file(const std::string& path, const std::string& text) {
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
  ::close(fd);
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the namespace this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail("bind /etc/hosts");
  g_file = path;
}

}  // namespace

void set_private_hosts(const std::vector<HostEntry>& entries) {
  std::lock_guard lock(g_mutex);
  if (g_file.empty()) make_namespace();
  std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  for (const auto& [name, address] : entries) text += address + "\t" + name + "\n";
  write_file(g_file, text);
}

}  // namespace ormel::test
