// Writes the page's table of look-alikes (LOOK_ALIKES in frontend/page/look-alikes.js) from
// Unicode's confusables as the installed ICU gives them: every character outside ASCII that is
// drawn like letters, digits or signs of ASCII reads as those, and every character drawn like
// a full stop (a dot on the line, in the middle or above it, or a small ring on the line)
// reads as ".". The link check reads link texts through it, so a site's name written with such
// characters is still the site's name. A second table holds the letters drawn like a letter of
// ASCII with a mark on, through or under it ("ɦ" like "h" with a hook, "ø" like "o" with a
// stroke): a letter of its own, not a composed one, that ICU's confusables take for that
// letter.
//
//   look_alikes                 the table, as it stands in look-alikes.js
//   look_alikes --check FILE    status 0 when FILE holds exactly that table, else 1 and
//                               what differs
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The confusables' prototypes that are one dot or one small ring where a full stop stands:
// FULL STOP, MIDDLE DOT, DEVANAGARI SIGN HIGH SPACING DOT (DOT ABOVE's class), MODIFIER
// LETTER LOW RING (the ideographic full stop's class).
const UChar32 DOT_PROTOTYPES[] = {0x002E, 0x00B7, 0x0971, 0x02F3};

const char* const HEAD = "const LOOK_ALIKES = {\n";
const char* const MARKED_HEAD =
    "\n/* Letters drawn like a letter or digit of ASCII with a mark on, through or under it, by\n"
    "   what each reads as: Unicode's confusables as ICU gives them, for letters that are no\n"
    "   letter and mark composed. tools/look_alikes writes this table too. */\n"
    "const MARKED_LOOK_ALIKES = {\n";
const char* const TAIL = "};\n";

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString skeleton_of(const USpoofChecker* checker, const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(checker, 0, s, skeleton, &status);
  return U_SUCCESS(status) ? skeleton : icu::UnicodeString();
}

// What `c` reads as, or empty when it is no look-alike of an address's characters or the
// page's compatibility normalisation already makes it a look-alike of the same.
std::string reads_as(const USpoofChecker* checker, const icu::Normalizer2& nfkc, UChar32 c) {
  const icu::UnicodeString in(c);
  const icu::UnicodeString skeleton = skeleton_of(checker, in);
  if (skeleton.isEmpty()) return "";
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString normal = nfkc.normalize(in, status);
  if (U_SUCCESS(status) && normal != in && skeleton_of(checker, normal) == skeleton) return "";
  if (skeleton.countChar32() == 1) {
    for (UChar32 dot : DOT_PROTOTYPES) {
      if (skeleton.char32At(0) == dot) return ".";
    }
  }
  for (int32_t i = 0; i < skeleton.length(); ++i) {
    UChar u = skeleton.charAt(i);
    if (u < 0x21 || u > 0x7E) return "";
  }
  return utf8(skeleton);
}

// What letter `c` reads as with a mark on it, or empty: a letter without a canonical
// decomposition whose skeleton is one letter or digit of ASCII and marks that do not take room.
std::string reads_as_marked(const USpoofChecker* checker, const icu::Normalizer2& nfd, UChar32 c) {
  if (!u_isalpha(c)) return "";
  const icu::UnicodeString in(c);
  UErrorCode status = U_ZERO_ERROR;
  if (nfd.normalize(in, status) != in || U_FAILURE(status)) return "";
  const icu::UnicodeString skeleton = skeleton_of(checker, in);
  if (skeleton.length() < 2) return "";
  const UChar first = skeleton.charAt(0);
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9'))) return "";
  for (int32_t i = 1; i < skeleton.length(); ++i) {
    if (u_charType(skeleton.charAt(i)) != U_NON_SPACING_MARK) return "";
  }
  return std::string(1, static_cast<char>(first));
}

// A table's JavaScript lines: one line per reading, the characters as hexadecimal code points.
void write_lines(std::ostringstream& out, const std::map<std::string, std::vector<UChar32>>& by_reading) {
  for (const auto& [to, from] : by_reading) {
    out << "  '";
    for (char ch : to) out << (ch == '\'' || ch == '\\' ? "\\" : "") << ch;
    out << "': '";
    for (size_t i = 0; i < from.size(); ++i) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%s%X", i ? " " : "", static_cast<unsigned>(from[i]));
      out << hex;
    }
    out << "',\n";
  }
}

// The JavaScript text of both tables.
std::string table() {
  UErrorCode status = U_ZERO_ERROR;
  USpoofChecker* checker = uspoof_open(&status);
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) {
    std::cerr << "look_alikes: ICU: " << u_errorName(status) << "\n";
    std::exit(1);
  }
  std::map<std::string, std::vector<UChar32>> by_reading;
  std::map<std::string, std::vector<UChar32>> marked;
  for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    if (std::string to = reads_as(checker, *nfkc, c); !to.empty()) {
      by_reading[to].push_back(c);
    } else if (std::string letter = reads_as_marked(checker, *nfd, c); !letter.empty()) {
      marked[letter].push_back(c);
    }
  }
  uspoof_close(checker);
  std::ostringstream out;
  out << HEAD;
  write_lines(out, by_reading);
  out << TAIL << MARKED_HEAD;
  write_lines(out, marked);
  out << TAIL;
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mine = table();
  if (argc == 1) {
    std::cout << mine;
    return 0;
  }
  if (argc != 3 || std::string(argv[1]) != "--check") {
    std::cerr << "usage: look_alikes [--check FILE]\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string page = buf.str();
  const size_t from = page.find(HEAD);
  if (from == std::string::npos) {
    std::cerr << argv[2] << " holds no table of look-alikes\n";
    return 1;
  }
  const std::string theirs = page.substr(from, mine.size());
  if (theirs == mine) return 0;
  std::cerr << argv[2] << ": the table of look-alikes is not ICU's; write it again with\n"
            << "  build/look_alikes > table.js  (and put it in place of the old one)\n"
            << "ICU's:\n"
            << mine << "the page's:\n"
            << theirs;
  return 1;
}
