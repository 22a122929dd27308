#pragma once
// A disk of a fixed size for a test: a tmpfs of that size on a temporary folder, mounted in a
// mount namespace of this process's own (made at the first use, while the process has one
// thread), so a full disk is a real one (writes fail with ENOSPC) and nothing outside the
// process sees it. Processes started from the test see it too. Root only (skip the test
// elsewhere: available()).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace ormel::test {

class SmallDisk {
 public:
  // Whether a disk can be made here (root).
  static bool available();
  // Makes the mount namespace now: a process that starts threads before its first disk (a
  // test with servers of its own) calls this first. False when it cannot be made.
  static bool prepare();

  // A disk of `bytes` (whole pages) on a folder of its own, or on `at` (an empty folder);
  // throws std::runtime_error when it cannot be mounted.
  explicit SmallDisk(uint64_t bytes);
  SmallDisk(uint64_t bytes, const std::filesystem::path& at);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Bytes a writer can still take.
  uint64_t free_bytes() const;
  // A filler file takes all the free room but `left` bytes (or gives back what it held).
  void leave_free(uint64_t left);

 private:
  void mount(uint64_t bytes);

  std::optional<TempDir> own_;
  std::filesystem::path path_;
};

}  // namespace ormel::test
