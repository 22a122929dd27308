/*
 * Turns a front end folder's page/order list into one script: page_script_order checks the list
 * and collects its names, then join_page_script reads each named file from the same page folder
 * and appends it. Any unreadable file or bad line ends the whole join with nullopt and the cause
 * in error.
 */
#include "shell/page_script.h"

#include <fstream>
#include <set>
#include <sstream>

namespace ormel::shell {
namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lower-case letters, digits and hyphens, then ".js": nothing that could name another folder.
bool plain_name(const std::string& name) {
  // At least one character must come before ".js", so ".js" alone fails; "a-1.js" passes, while
  // "A.js" and "x/y.js" fail.
  if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".js") != 0) return false;
  for (size_t i = 0; i + 3 < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> page_script_order(const std::string& order,
                                                          std::string* error) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::istringstream lines(order);
  std::string line;
  while (std::getline(lines, line)) {
    // Drops a trailing carriage return so that an order file with CRLF line ends gives the same
    // names.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!plain_name(line)) {
      fail(error, "not a plain script name: \"" + line + "\"");
      return std::nullopt;
    }
    if (!seen.insert(line).second) {
      fail(error, "listed twice: " + line);
      return std::nullopt;
    }
    names.push_back(line);
  }
  // An order with only blank or comment lines is refused as well, so a join never yields an empty
  // script.
  if (names.empty()) {
    fail(error, "no script listed");
    return std::nullopt;
  }
  return names;
}

std::optional<std::string> join_page_script(const std::filesystem::path& frontend_dir,
                                            std::string* error) {
  const std::filesystem::path dir = frontend_dir / "page";
  std::optional<std::string> order = read_whole(dir / "order");
  if (!order) {
    fail(error, "cannot read " + (dir / "order").string());
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> names = page_script_order(*order, error);
  if (!names) return std::nullopt;
  std::string joined;
  for (const std::string& name : *names) {
    std::optional<std::string> part = read_whole(dir / name);
    if (!part) {
      fail(error, "cannot read " + (dir / name).string());
      return std::nullopt;
    }
    // For example, "a" and "b" join as "a\n\nb\n": each part ends in a line feed, added when
    // missing, and one more line feed goes before the next part.
    if (!joined.empty()) joined += '\n';
    joined += *part;
    if (joined.back() != '\n') joined += '\n';
  }
  return joined;
}

}  // namespace ormel::shell
