#include "read/file_info.h"

#include <sys/stat.h>

#include <filesystem>

namespace ormel {

FileInfo file_info(const std::string& path) {
  FileInfo info;
  info.path = path;
  // The last component, as the page shows it: "a/b/" names "b", "a/b/." names "b", while a
  // root or a path ending in ".." names nothing.
  std::string last;
  for (const auto& part : std::filesystem::path(path)) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    last = s;
  }
  if (last != "..") info.name = last;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) info.size = static_cast<uint64_t>(st.st_size);
  return info;
}

Json serialize_file_info(const FileInfo& info) {
  Json j = Json::object();
  j["path"] = info.path;
  j["name"] = info.name;
  j["size"] = info.size;
  return j;
}

}  // namespace ormel
