#pragma once
// What the compose view shows of a file to attach: its path, name and size.
#include <cstdint>
#include <string>

#include "util/json.h"

namespace ormel {

struct FileInfo {
  std::string path;
  std::string name;
  uint64_t size = 0;
};

// The path as given, its last component (empty when there is none) and the size the file
// system reports (links followed), 0 when that cannot be read. Never fails, opens nothing.
FileInfo file_info(const std::string& path);

// {"path":…,"name":…,"size":…}
Json serialize_file_info(const FileInfo& info);

}  // namespace ormel
