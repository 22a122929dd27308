// The unread count outside the page and printing, through the harness as the page calls them,
// with a window that records what it is asked to do.
#include <gtest/gtest.h>

#include <fstream>

#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

using test::HarnessClient;

// Every request the recording window got, one JSON object a line.
std::vector<Json> window_log(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

Json picture(size_t bytes) {
  Json p = Json::array();
  for (size_t i = 0; i < bytes; ++i) p.push_back(i % 256);
  return p;
}

TEST(UnreadBadge, TitleByCountPictureOnlyWhenUnreadAndWhole) {
  test::TempDir dir;
  auto log = dir / "window.jsonl";
  HarnessClient h({.data_dir = dir / "data", .extra_args = {"--record-window", log.string()}});

  struct Case {
    Json args;
    std::string title;
    size_t picture;  // bytes of the picture set; 0: removed
  };
  const Case cases[] = {
      {{{"count", 0}, {"iconRgba", picture(4096)}}, "Ormel", 0},
      {{{"count", 1}, {"iconRgba", picture(4096)}}, "Ormel – 1 oläst", 4096},
      {{{"count", 2}, {"iconRgba", picture(4096)}}, "Ormel – 2 olästa", 4096},
      {{{"count", 12}, {"iconRgba", nullptr}}, "Ormel – 12 olästa", 0},
      {{{"count", 4294967295u}}, "Ormel – 4294967295 olästa", 0},
      // A picture of any other length is dropped without a word.
      {{{"count", 5}, {"iconRgba", picture(4095)}}, "Ormel – 5 olästa", 0},
      {{{"count", 5}, {"iconRgba", picture(4097)}}, "Ormel – 5 olästa", 0},
      {{{"count", 5}, {"iconRgba", Json::array()}}, "Ormel – 5 olästa", 0},
  };
  for (const auto& c : cases) {
    auto a = h.call("set_unread_badge", c.args);
    ASSERT_TRUE(a.ok) << c.args.dump().substr(0, 40);
    EXPECT_EQ(*a.ok, nullptr);
  }
  auto ops = window_log(log);
  ASSERT_EQ(ops.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title + " / " + std::to_string(c.picture));
    EXPECT_EQ(ops[2 * i], (Json{{"op", "title"}, {"title", c.title}}));
    EXPECT_EQ(ops[2 * i + 1]["op"], "unread_picture");
    // The picture reaches the window byte for byte.
    EXPECT_EQ(ops[2 * i + 1]["rgba"], c.picture ? picture(c.picture) : Json::array());
  }
}

TEST(UnreadBadge, ArgumentsThatCannotBeReadChangeNothing) {
  test::TempDir dir;
  auto log = dir / "window.jsonl";
  HarnessClient h({.data_dir = dir / "data", .extra_args = {"--record-window", log.string()}});
  Json bad_byte = picture(4096);
  bad_byte[100] = 256;
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "`count`"},
      {{{"count", -1}}, "`count`"},
      {{{"count", 4294967296}}, "`count`"},
      {{{"count", 1.5}}, "`count`"},
      {{{"count", "3"}}, "`count`"},
      {{{"count", 3}, {"iconRgba", bad_byte}}, "`iconRgba`"},
      {{{"count", 3}, {"iconRgba", "rgba"}}, "`iconRgba`"},
  };
  for (const auto& [args, key] : cases) {
    auto a = h.call("set_unread_badge", args);
    ASSERT_TRUE(a.err) << args.dump().substr(0, 60);
    ASSERT_TRUE(a.err->is_string());
    EXPECT_EQ(a.err->get<std::string>().rfind("invalid args " + key +
                                                   " for command `set_unread_badge`: ", 0),
              0u)
        << a.err->dump();
  }
  EXPECT_TRUE(window_log(log).empty());
}

TEST(PrintPage, HandsTheRequestToTheWindowOrSaysWhyNot) {
  test::TempDir dir;
  auto log = dir / "window.jsonl";
  {
    HarnessClient h({.data_dir = dir / "data", .extra_args = {"--record-window", log.string()}});
    auto a = h.call("print_page");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(*a.ok, nullptr);
  }
  EXPECT_EQ(window_log(log), (std::vector<Json>{Json{{"op", "print"}}}));

  // A program without a window cannot print.
  HarnessClient h({.data_dir = dir / "data2"});
  auto a = h.call("print_page");
  ASSERT_TRUE(a.err);
  EXPECT_EQ(*a.err, (Json{{"kind", "other"},
                          {"message", "Utskriften kunde inte startas (det finns inget fönster)."}}));
}

}  // namespace
}  // namespace ormel
