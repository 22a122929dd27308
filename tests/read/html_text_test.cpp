// HTML to text on hostile mail: nesting past the limit is flattened before the parser sees it,
// however the tags are hidden (comments, raw text, attribute values, misnesting), while real
// layouts pass unchanged and the text keeps every word; what is read and the text stop at
// their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mime/html_text.h"
#include "support/html_depth.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

std::string times(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HtmlText, RealLayoutsPassUnflattened) {
  const char* layouts[] = {
      "<table><tr><td><font face=Arial>Pris</td><td>49 kr</td></tr></table>\n",
      "<!--[if mso]><table><tr><td><![endif]--><p>Hej</p><!--[if mso]></td></tr></table><![endif]-->",
      "<ul><li>ett<li>två</ul><dl><dt>a<dd>b</dl>",
      "<p>Stycke<p>Nästa <b>fet</b>",
      "<table><tr><td>a<td>b<tr><td>c</table>",
      "<div><span>Hej <b>du</b></span></div><br><img src=x><hr>",
      "<style>p{color:red}</style><div title=\"a>b</div>\">x</div><title>T</title>",
      "<center><font size=2><a href=\"https://example.se/?a=1&b=2\">Länk</a></font></center>",
  };
  for (const char* layout : layouts) {
    const std::string html = times(layout, 2000);
    EXPECT_EQ(flatten_deep_html(html), html) << layout;
  }
}

TEST(HtmlText, DeepNestingIsFlattenedAndKeepsItsText) {
  const char* patterns[] = {
      "<div>x",
      "<div><span><div></span>",
      "<div><!--</div>-->",
      "<div><a title=\"</div>\"><div></a>",
      "<div><style></div></style>",
      "<div></x>",
      "<p><button>",
      "<table><td>",
      "<ul><li><ul><li>",
      "<font><center></font>",
      "<b id=1><p>x</p><i id=2></b>",
      "<div><svg><style><!--</style></div>-->",
      "<div><select></div><template>",
      "<div><script></div></script>",
      "<div><textarea></div></textarea>",
      "<td><j>x</p></div>",
      "<table><div><table></table><div></table>",
      "<table><span><table></table><span></table>",
      "<head><noscript><noscript><span></noscript>",
      "<b><b></b><bb>",
  };
  for (const char* pattern : patterns) {
    const std::string flat = flatten_deep_html(times(pattern, 20000));
    EXPECT_LE(test::parsed_depth(flat), 4 * MAX_HTML_DEPTH) << pattern;
  }
  const std::string text = html_to_text(times("<div>x", 20000));
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 20000);
}

// Only the first MAX_HTML_INPUT bytes of the HTML are read, and the text stops at its own
// limit (character references may make it longer than what was read); both end at a
// character's end.
TEST(HtmlText, TextStopsAtItsLimit) {
  struct Case {
    const char* what;
    std::string html;
    size_t at_least;
    size_t at_most;
  } cases[] = {
      {"2 MiB of text", "<p>" + times("å", MAX_HTML_INPUT) + "</p><p>slut</p>",
       MAX_HTML_INPUT - 5, MAX_HTML_INPUT},
      {"references that grow", "<p>" + times("&nGt;", MAX_HTML_INPUT / 5) + "</p><p>slut</p>",
       MAX_HTML_TEXT - 6, MAX_HTML_TEXT + 3},
  };
  for (const auto& c : cases) {
    const std::string text = html_to_text(c.html);
    EXPECT_GE(text.size(), c.at_least) << c.what;
    EXPECT_LE(text.size(), c.at_most) << c.what;
    EXPECT_TRUE(is_valid_utf8(text)) << c.what;
    EXPECT_EQ(text.find("slut"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace ormel
