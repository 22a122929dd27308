#include <gtest/gtest.h>

#include "compose/draft_reader.h"
#include "compose/outgoing.h"

namespace ormel {
namespace {

TEST(UnwrapHtml, TakesExactlyTheContentOfTheWrapper) {
  for (const char* inner : {"", "<p>Hej</p>", "<div class=\"x\"><p>a</p></div></div></body></html> mitt"}) {
    EXPECT_EQ(unwrap_html_body(wrap_html_body(inner)), inner) << inner;
  }
  const std::vector<std::string> foreign = {
      "<html><body><p>Hej</p></body></html>",
      "<div class='ormel-body'>x</div></body></html>",
      "<div class=\"ormel-body\"",
      "<div class=\"ormel-body\">x</div></body>",
      "</div></body></html><div class=\"ormel-body\">"};
  for (const auto& h : foreign) EXPECT_EQ(unwrap_html_body(h), std::nullopt) << h;
  // The last closing tags count, and the first ">" after the class ends the opening tag.
  EXPECT_EQ(unwrap_html_body("<div class=\"ormel-body\" x>a</div></body></html>b</div></body></html>"),
            "a</div></body></html>b");
  EXPECT_EQ(unwrap_html_body("<div class=\"ormel-body\"></div></body></html>"), "");
}

}  // namespace
}  // namespace ormel
