/*
 * Classifies attachment names character by character over UTF-8: invisible characters are dropped,
 * forbidden ones replaced, the ends trimmed, and the resulting extension checked against a fixed
 * list. is_blocked_attachment runs sanitize_file_name, which runs strip_invisible_chars first, so
 * blocking judges the name as it would be saved.
 */
#include "mime/attachment_names.h"

#include <algorithm>

#include "util/utf8_text.h"

namespace ormel {

const std::array<std::string_view, 87> BLOCKED_EXTENSIONS = {
    "exe",     "com",        "scr",          "pif",         "cpl",
    "msi",     "msp",        "mst",          "msix",        "msixbundle",
    "appx",    "appxbundle", "appref-ms",    "application", "gadget",
    "dll",     "ocx",        "sys",          "drv",         "jar",
    "bat",     "cmd",        "js",           "jse",         "vbs",
    "vbe",     "wsf",        "wsh",          "wsc",         "hta",
    "ps1",     "ps1xml",     "psm1",         "psd1",        "msh",
    "msh1",    "msh2",       "mshxml",       "sct",         "py",
    "pyw",     "pl",         "rb",           "lnk",         "url",
    "scf",     "inf",        "reg",          "settingcontent-ms", "library-ms",
    "search-ms", "chm",      "xll",          "mht",         "mhtml",
    "website", "iso",        "img",          "vhd",         "vhdx",
    "app",     "command",    "tool",         "pkg",         "mpkg",
    "dmg",     "sh",         "csh",          "ksh",         "terminal",
    "workflow", "scpt",      "scptd",        "applescript",
    // Linux: launchers, packages an installer opens, programs and scripts that run.
    "desktop", "deb",        "rpm",          "appimage",    "run",
    "flatpak", "flatpakref", "flatpakrepo",  "snap",        "bash",
    "zsh",     "service",    "elf",
};

namespace {

// Membership in the code-point ranges the header describes as invisible; the marker 0xFFFFFFFF
// that each_char gives a malformed byte lies outside all of them, so such bytes survive.
bool is_invisible(char32_t c) {
  return c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Controls (up to 0x1F and 0x7F to 0x9F) are caught through is_control; the malformed-byte marker
// is neither, so stray bytes pass through unreplaced.
bool is_forbidden(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return is_control(c);
  }
}

// Calls f(code point, bytes) for each character; a byte that does not start a well-formed
// sequence is passed on its own with the code point 0xFFFFFFFF, so it is kept as it is.
template <class F>
void each_char(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t len = decode_utf8_at(s, i, c);
    if (len == 0) {
      f(char32_t(0xFFFFFFFF), s.substr(i, 1));
      ++i;
    } else {
      f(c, s.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

std::string strip_invisible_chars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  each_char(name, [&](char32_t c, std::string_view bytes) {
    if (!is_invisible(c)) out += bytes;
  });
  return out;
}

std::string sanitize_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  // Invisible characters are removed before the trim, so one at either end cannot shield the white
  // space or dots beside it from trimming.
  each_char(strip_invisible_chars(name), [&](char32_t c, std::string_view bytes) {
    if (is_forbidden(c)) {
      replaced += '_';
    } else {
      replaced += bytes;
    }
  });
  // Trim white space and dots, repeatedly, until neither end has any.
  std::string out = replaced;
  // Loops because each pass can uncover more: " . a . " trims to ". a .", loses its dots as " a ",
  // the second pass reaches "a", and the third finds nothing to change.
  for (;;) {
    std::string t = trim_white_space(out);
    size_t b = 0, e = t.size();
    while (b < e && t[b] == '.') ++b;
    while (e > b && t[e - 1] == '.') --e;
    t = t.substr(b, e - b);
    if (t == out) break;
    out = std::move(t);
  }
  if (out.empty()) return "bilaga";
  return out;
}

bool is_blocked_attachment(std::string_view name) {
  // Lower-casing the sanitised name means "Invoice.EXE", "x.exe." and an "exe" split by a
  // zero-width character all end in "exe" here; only the text after the last dot counts, so
  // "report.pdf.exe" is blocked.
  std::string clean = ascii_lower(sanitize_file_name(name));
  size_t dot = clean.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(clean).substr(dot + 1);
  return std::find(BLOCKED_EXTENSIONS.begin(), BLOCKED_EXTENSIONS.end(), ext) !=
         BLOCKED_EXTENSIONS.end();
}

}  // namespace ormel
