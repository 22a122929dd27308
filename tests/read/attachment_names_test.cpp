// The name rules every attachment passes before it reaches the file system.
#include <gtest/gtest.h>

#include <string>

#include "mime/attachment_names.h"

namespace ormel {
namespace {

// Reserved characters and controls become "_", and invisible or direction characters vanish.
// Leading and trailing dots and spaces go, but tabs stay as "_". An input left empty becomes
// "bilaga". Device names such as "CON" are kept unchanged.
TEST(AttachmentNames, Sanitised) {
  const std::string long_name = std::string(296, 'a') + ".pdf";
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "bilaga"},
      {"...", "bilaga"},
      {"   ", "bilaga"},
      {"\u200B\u202E\uFEFF", "bilaga"},
      {"rapport: maj?.pdf", "rapport_ maj_.pdf"},
      {"a/b\\c.txt", "a_b_c.txt"},
      {"a\"b*c<d>e|f", "a_b_c_d_e_f"},
      {"rad\tett\ntvå.txt", "rad_ett_två.txt"},
      {"\tfil.txt\t", "_fil.txt_"},
      {" .hemligt.txt. ", "hemligt.txt"},
      {"faktura.exe. . .", "faktura.exe"},
      {"faktura\u202Efdp.exe", "fakturafdp.exe"},
      {"bild\u202Egpj.exe", "bildgpj.exe"},
      {"CON", "CON"},
      {"aux.txt", "aux.txt"},
      {"x\u0085y\u007F.txt", "x_y_.txt"},
      {"\u00A0namn.pdf\u3000", "namn.pdf"},
      {long_name, long_name},  // the writers fit the length, not this
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.want) << c.in;
  EXPECT_EQ(strip_invisible_chars("a\u061Cb\u180Ec\u2064d\u2066e\u2069f g\u0001"), "abcdef g\u0001");
}

// Pins the list at 87 entries with known first and 74th entries. Every extension must then block
// in lower, upper and first-capital case, but only as the last extension.
TEST(AttachmentNames, EveryBlockedTypeInAnyCase) {
  ASSERT_EQ(BLOCKED_EXTENSIONS.size(), 87u);
  EXPECT_EQ(BLOCKED_EXTENSIONS[0], "exe");
  EXPECT_EQ(BLOCKED_EXTENSIONS[73], "applescript");
  for (std::string_view ext : BLOCKED_EXTENSIONS) {
    std::string lower(ext), upper(ext), mixed(ext);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
    for (const std::string& e : {lower, upper, mixed}) {
      EXPECT_TRUE(is_blocked_attachment("fil." + e)) << e;
      EXPECT_TRUE(is_blocked_attachment("rapport.pdf." + e)) << e;
      EXPECT_FALSE(is_blocked_attachment("fil." + e + ".pdf")) << e;
    }
  }
}

// Only the last extension counts, after trailing dots, spaces and invisible marks. ".exe" alone is
// not blocked. A trailing slash or backslash becomes "_" and ends the extension, while "a/b.exe"
// still ends in ".exe".
TEST(AttachmentNames, Blocked) {
  struct {
    const char* name;
    bool blocked;
  } cases[] = {
      {"faktura.pdf.exe", true},
      {"Faktura.EXE", true},
      {"faktura.exe.", true},
      {"faktura.exe \u202E", true},
      {"faktura\u202Efdp.exe", true},
      {"setup.MSIX", true},
      {"x.appref-ms", true},
      {"x.settingcontent-ms", true},
      {"faktura.exe.pdf", false},
      {".exe", false},
      {"x.exe_", false},
      {"x.exe:stream", false},
      {"README", false},
      {"", false},
      {"x.exe/", false},  // "x.exe_"
      {"x.exe\\", false},
      {"a/b.exe", true},
      // Linux: launchers, packages and programs.
      {"Kalender.desktop", true},
      {"uppdatering.deb", true},
      {"skrivare.RPM", true},
      {"Spel.AppImage", true},
      {"drivrutin.run", true},
      {"app.flatpakref", true},
      {"installera.bash", true},
      {"faktura.pdf.snap", true},
      // The name given to an unnamed file of unknown type stays openable.
      {"bilaga-1.bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_attachment(c.name), c.blocked) << c.name;
}

}  // namespace
}  // namespace ormel
