/*
 * Turns IMAP date-time text into seconds since 1970 in UTC. digits reads fixed-width digit runs,
 * and parse_imap_date_time checks each field at its fixed position and within its range.
 * days_from_civil turns the date into a day count, and the zone offset is then taken off.
 */
#include "imap/imap_date.h"

#include <array>
#include <string_view>

#include "util/utf8_text.h"

namespace ormel {

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Returns false when the run would pass the end of the text or holds a non-digit; `out` is
  // changed only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
  // Counts years from March so that leap day falls last. For example, 1970-01-01 becomes year 1969
  // with doy 306 and doe 135080, and 4 × 146097 + 135080 − 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> parse_imap_date_time(std::string_view s) {
  static constexpr std::array<const char*, 12> months = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Day: "dd", " d" or "d".
  size_t pos = 0;
  int day = 0;
  // A leading space pads a one-digit day, as in " 5-Jan-2024 ...".
  if (s.size() > 1 && s[0] == ' ') pos = 1;
  // Two digits are tried first. In " 5-..." that read fails on '-', and the one-digit read then
  // takes the 5.
  if (digits(s, pos, 2, day)) {
    pos += 2;
  } else if (digits(s, pos, 1, day)) {
    pos += 1;
  } else {
    return std::nullopt;
  }
  // "-Mon-yyyy hh:mm:ss +zzzz" is exactly 24 characters.
  if (s.size() - pos != 24 || s[pos] != '-' || s[pos + 4] != '-' || s[pos + 9] != ' ' ||
      s[pos + 12] != ':' || s[pos + 15] != ':' || s[pos + 18] != ' ') {
    return std::nullopt;
  }
  // The month name is matched in any letter case. No match leaves month at 0, which the check
  // below rejects.
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (ascii_iequals(std::string_view(s).substr(pos + 1, 3), months[i])) month = i + 1;
  }
  int year = 0, hour = 0, minute = 0, second = 0, zh = 0, zm = 0;
  if (month == 0 || !digits(s, pos + 5, 4, year) || !digits(s, pos + 10, 2, hour) ||
      !digits(s, pos + 13, 2, minute) || !digits(s, pos + 16, 2, second) ||
      !digits(s, pos + 20, 2, zh) || !digits(s, pos + 22, 2, zm)) {
    return std::nullopt;
  }
  char sign = s[pos + 19];
  if (sign != '+' && sign != '-') return std::nullopt;
  // February is allowed 29 days here, and the leap() test on the next line rejects the 29th in
  // other years. A second of 60 is accepted.
  static constexpr std::array<int, 12> month_days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap(year)) ||
      hour > 23 || minute > 59 || second > 60 || zm > 59) {
    return std::nullopt;
  }
  int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  int64_t offset = zh * 3600 + zm * 60;
  // A '+' zone is ahead of UTC, so its offset is subtracted: 12:00:00 +0200 gives 10:00:00 UTC.
  return sign == '+' ? t - offset : t + offset;
}

}  // namespace ormel
