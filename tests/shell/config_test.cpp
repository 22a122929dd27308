// The window's fixed configuration: the content security policy, the hash source of the
// page's script computed at build time, the embedded front end served back byte for byte, and
// the page's script as the build joined it from its sources.
#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/config.h"
#include "shell/page_script.h"
#include "shell/script_interface.h"
#include "support/temp_dir.h"

namespace ormel::shell {
namespace {

const std::filesystem::path FRONTEND = std::filesystem::path(ORMEL_SOURCE_DIR) / "frontend";
// The page as the build made it: the joined script beside copies of the other two files.
const std::filesystem::path PAGE = std::filesystem::path(ORMEL_BINARY_DIR) / "page";

TEST(ShellConfig, ContentSecurityPolicy) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src * data: blob:; media-src * data:; "
            "style-src 'self' 'unsafe-inline'; font-src * data:; script-src 'self'; "
            "connect-src 'none'");
  EXPECT_EQ(content_security_policy("'sha256-abc='"),
            "default-src 'self'; img-src * data: blob:; media-src * data:; "
            "style-src 'self' 'unsafe-inline'; font-src * data:; script-src 'self' "
            "'sha256-abc='; connect-src 'none'");
}

TEST(ShellConfig, ScriptHashSource) {
  // echo -n 'abc' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(script_hash_source("").size(), 53u);
  // The build embedded the hash of the page's script as it is now.
  EXPECT_EQ(std::string(APP_JS_HASH_SOURCE),
            script_hash_source(test::read_file(PAGE / "app.js")));
  EXPECT_EQ(app_script_hash_source(), APP_JS_HASH_SOURCE);
}

TEST(ShellConfig, EmbeddedFrontEndIsServedByteForByte) {
  struct Case {
    std::string path, file, type;
  };
  for (const Case& c : {Case{"/index.html", "index.html", "text/html; charset=utf-8"},
                        Case{"/", "index.html", "text/html; charset=utf-8"},
                        Case{"/app.js", "app.js", "text/javascript; charset=utf-8"},
                        Case{"/style.css", "style.css", "text/css; charset=utf-8"}}) {
    auto a = find_asset(c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->body, test::read_file(PAGE / c.file)) << c.path;
    EXPECT_EQ(a->content_type, c.type) << c.path;
  }
  for (const char* other : {"", "/index.htm", "/../frontend/app.js", "/frontend/app.js",
                            "/App.js", "/app.js/", "index.html"})
    EXPECT_FALSE(find_asset(other)) << other;
  // Stored compressed: the table holds less than the files.
  size_t packed = 0, raw = 0;
  for (size_t i = 0; i < EMBEDDED_ASSET_COUNT; ++i) {
    packed += EMBEDDED_ASSETS[i].size;
    raw += EMBEDDED_ASSETS[i].raw_size;
  }
  EXPECT_LT(packed, raw);
}

// What the program serves as "/app.js" is its sources joined in their declared order, each
// whole; the order names plain files of the folder only.
TEST(ShellConfig, TheServedScriptIsThePagesSourcesJoinedInOrder) {
  std::string error;
  auto joined = join_page_script(FRONTEND, &error);
  ASSERT_TRUE(joined) << error;
  auto served = find_asset("/app.js");
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->body == *joined) << "the built program serves another script than "
                                          "frontend/page's files joined: build again";
  auto names = page_script_order(test::read_file(FRONTEND / "page/order"), &error);
  ASSERT_TRUE(names) << error;
  size_t at = 0;
  for (const std::string& name : *names) {
    const std::string part = test::read_file(FRONTEND / "page" / name);
    EXPECT_EQ(joined->compare(at, part.size(), part), 0) << name << " is not whole at its place";
    at += part.size() + 1;
  }
  EXPECT_EQ(at, joined->size() + 1);
  EXPECT_TRUE(joined->starts_with("// ")) << "the first file begins with what it holds";

  for (const char* bad : {"../secret.js", "page/state.js", "state.js\nstate.js", "State.js",
                          "state.txt", ".js", "# only a comment"}) {
    EXPECT_FALSE(page_script_order(bad)) << bad;
  }
  EXPECT_EQ(page_script_order("# the order\n\na.js\nb-2.js\n"),
            (std::vector<std::string>{"a.js", "b-2.js"}));
}

TEST(ShellConfig, EventsReachThePageAsDataNeverAsCode) {
  EXPECT_EQ(event_delivery_script("mail-changed", R"({"account":"a","folder":"inbox"})"),
            R"({const d=window.ormelShell&&window.ormelShell[Symbol.for('ormel.deliver')];if(d)d("mail-changed","{\"account\":\"a\",\"folder\":\"inbox\"}");})");
  // A payload holding quotes, a script end tag and line separators stays one string.
  std::string s = event_delivery_script("op-failed", "\"');</script>\u2028\n");
  EXPECT_EQ(s, "{const d=window.ormelShell&&window.ormelShell[Symbol.for('ormel.deliver')];if(d)d("
               "\"op-failed\",\"\\\"');</script>\u2028\\n\");}");
}

}  // namespace
}  // namespace ormel::shell
