#include "util/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/json.h"

namespace ormel {
namespace {

std::string written(std::string_view s) {
  std::string out;
  write_json_string(out, s);
  return out;
}

// Printable for a failure message: every byte in hex.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
    out += ' ';
  }
  return out;
}

TEST(JsonText, StringsAreWhatTheJsonWriterWrites) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "Åsa Berg <åsa@exempel.se>",
      "citat \" och \\ snedstreck / ",
      std::string("nul \0 mitt i", 12),
      "\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f\x7f",
      "emoji 😀 och flagga 🇸🇪 och ZWJ 👩‍💻",
      "\xEF\xBB\xBF" "BOM först",
      "\xFF\xFE trasig",                   // bytes that never start a sequence
      "\xC3",                              // cut off at the end
      "\xE2\x82",                          // two of three
      "\xF0\x9F\x98",                      // three of four
      "\xE2\x82" "A",                      // cut off before a plain byte
      "\xC0\xAF",                          // overlong
      "\xE0\x80\xAF",                      // overlong, three bytes
      "\xED\xA0\x80",                      // a surrogate
      "\xF4\x90\x80\x80",                  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",              // five-byte form
      "\x80\xBF lösa fortsättningar",
      "\xC3\xC3\xA5",                      // a lead byte followed by a whole sequence
      "\xE2\x82\xAC\xE2\x82",              // whole, then cut off
      "\xF0\x9F\x98\x80\x80",              // whole, then a stray continuation
  };
  for (const std::string& s : cases)
    EXPECT_EQ(written(s), dump_compact(Json(s))) << hex(s);
}

TEST(JsonText, RandomBytesAreWrittenAsTheJsonWriterDoes) {
  // Mostly bytes around the UTF-8 boundaries, so that broken and whole sequences mix.
  const std::vector<unsigned char> pool = {
      'a',  ' ',  '"',  '\\', 0x00, 0x0A, 0x1F, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
      0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4,
      0xF5, 0xFF};
  std::mt19937 rng(20);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1), length(0, 12);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (size_t k = length(rng); k > 0; --k) s += static_cast<char>(pool[pick(rng)]);
    ASSERT_EQ(written(s), dump_compact(Json(s))) << hex(s);
  }
}

TEST(JsonText, NumbersAndFlags) {
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1704067200}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    std::string out;
    write_json_int(out, v);
    EXPECT_EQ(out, dump_compact(Json(v)));
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{4294967295u}, std::numeric_limits<uint64_t>::max()}) {
    std::string out;
    write_json_uint(out, v);
    EXPECT_EQ(out, dump_compact(Json(v)));
  }
  std::string flags;
  write_json_bool(flags, true);
  write_json_bool(flags, false);
  EXPECT_EQ(flags, "truefalse");
}

}  // namespace
}  // namespace ormel
