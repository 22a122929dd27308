/*
 * Checks the UTF-8 helpers against tables of cases: validity on whole and broken sequences,
 * trimming of ASCII and Unicode white space at both ends, and lowercasing that touches only ASCII.
 */
#include "util/utf8_text.h"

#include <gtest/gtest.h>

namespace ormel {
namespace {

TEST(Utf8Text, Validity) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII and NUL", std::string("a\0b", 3), true},
      {"two, three and four bytes", "å€😀", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"truncated", "\xE2\x82", false},
      {"lone continuation byte", "\x80", false},
      {"Latin-1 letter", "\xE5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.what;
}

TEST(Utf8Text, TrimAndLower) {
  struct Case {
    const char* what;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"ASCII blanks", " \t\r\n\v\f a b \n", "a b"},
      {"Unicode spaces", "\u00a0\u2003\u3000x\u2028\u0085", "x"},
      {"zero-width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
      {"only spaces", " \u00a0 ", ""},
      {"invalid byte at the end stops the trim", "x \xC3", "x \xC3"},
      {"non-ASCII letters kept", " åäö ", "åäö"},
  };
  // Trimming decodes code points rather than bytes, so a trailing lone lead byte is not white
  // space and blocks the trim.
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.what;
  // Only A–Z are lowered, while the bytes of Å, Ä and Ö pass through unchanged.
  EXPECT_EQ(ascii_lower("AbC-ÅÄÖ.SE"), "abc-ÅÄÖ.se");
}

}  // namespace
}  // namespace ormel
