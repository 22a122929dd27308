#pragma once
// Name and size of files the compose view is to attach (picked or already known paths).
#include <cstdint>
#include <string>
#include <vector>

#include "util/json.h"

namespace ormel {

struct FileInfo {
  std::string path;  // as given
  std::string name;  // last component; empty when there is none
  uint64_t size = 0; // links followed; 0 when it cannot be read

  bool operator==(const FileInfo&) const = default;
};

// Never fails: an unreadable path gives size 0.
FileInfo file_info(const std::string& path);
std::vector<FileInfo> files_info(const std::vector<std::string>& paths);

Json file_info_json(const FileInfo& f);
// The compact JSON array of the records: the result text of files_info and pick_files.
std::string serialize_file_info(std::vector<FileInfo> files);

}  // namespace ormel
