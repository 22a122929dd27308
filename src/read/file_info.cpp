/*
 * Describes files by path, last name and size, and turns the records into JSON objects keyed path,
 * name and size.
 */
#include "read/file_info.h"

#include <sys/stat.h>

#include "read/attachment_files.h"

namespace ormel {

FileInfo file_info(const std::string& path) {
  FileInfo f;
  f.path = path;
  f.name = file_name_string(path);
  struct stat st;
  // A path with an embedded NUL is not handed to stat, since c_str would cut it short; any failing
  // stat leaves size 0.
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
      st.st_size > 0) f.size = static_cast<uint64_t>(st.st_size);
  return f;
}

std::vector<FileInfo> files_info(const std::vector<std::string>& paths) {
  std::vector<FileInfo> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(file_info(p));
  return out;
}

Json file_info_json(const FileInfo& f) {
  Json j = Json::object();
  j["path"] = f.path;
  j["name"] = f.name;
  j["size"] = f.size;
  return j;
}

std::string serialize_file_info(std::vector<FileInfo> files) {
  Json array = Json::array();
  for (const FileInfo& f : files) array.push_back(file_info_json(f));
  files.clear();
  return dump_compact(array);
}

}  // namespace ormel
