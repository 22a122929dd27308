// Writes the page's table of top-level names (TOP_NAMES in frontend/page/top-names.js) from the
// public suffix list: the last label of every rule of the list, ICANN's and the private
// section's, in the list's own (Unicode) form. The link check reads a name in a text as a
// site's only when it ends in one of them, so "t.ex." is no site.
//
//   top_names [LIST]                 the table, as it stands in top-names.js
//   top_names [LIST] --check FILE    status 0 when FILE holds exactly that table, else 1
//
// LIST: the list's file, by default Debian's (package publicsuffix).
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace {

const char* const DEFAULT_LIST = "/usr/share/publicsuffix/public_suffix_list.dat";
const char* const HEAD = "const TOP_NAMES = '";
const char* const TAIL = "';\n";
// Names a line of the table holds at most, so the file stays readable.
const size_t PER_LINE = 20;

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  out = buf.str();
  return true;
}

// The table's JavaScript text: the names in byte order, separated by spaces, in lines of
// PER_LINE joined with '+'.
std::string table(const std::string& list) {
  std::set<std::string> names;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    // A rule is the line's first word; comments begin with "//".
    const size_t end = line.find_first_of(" \t\r");
    std::string rule = line.substr(0, end);
    if (rule.empty() || rule.starts_with("//")) continue;
    if (rule[0] == '!') rule.erase(0, 1);
    const size_t dot = rule.rfind('.');
    std::string name = dot == std::string::npos ? rule : rule.substr(dot + 1);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!name.empty() && name != "*") names.insert(name);
  }
  std::ostringstream out;
  out << HEAD;
  size_t k = 0;
  for (const std::string& name : names) {
    if (k > 0) out << (k % PER_LINE == 0 ? " ' +\n  '" : " ");
    out << name;
    ++k;
  }
  out << TAIL;
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  std::string list_path = DEFAULT_LIST;
  if (arg < argc && std::string(argv[arg]) != "--check") list_path = argv[arg++];
  std::string list;
  if (!read_whole(list_path, list)) {
    std::cerr << "top_names: cannot read " << list_path << "\n";
    return 2;
  }
  const std::string mine = table(list);
  if (arg == argc) {
    std::cout << mine;
    return 0;
  }
  if (arg + 2 != argc || std::string(argv[arg]) != "--check") {
    std::cerr << "usage: top_names [LIST] [--check FILE]\n";
    return 2;
  }
  std::string page;
  read_whole(argv[arg + 1], page);
  const size_t from = page.find(HEAD);
  const size_t to = from == std::string::npos ? from : page.find(TAIL, from);
  if (to == std::string::npos) {
    std::cerr << argv[arg + 1] << " holds no table of top-level names\n";
    return 1;
  }
  if (page.substr(from, to + std::string(TAIL).size() - from) == mine) return 0;
  std::cerr << argv[arg + 1] << ": the table of top-level names is not the public suffix list's; "
            << "write it again with\n  build/top_names > table.js  (and put it in place of the old one)\n"
            << "The list's:\n" << mine;
  return 1;
}
