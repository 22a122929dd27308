// The file picker through the dialog seam: the paths a user picks become FileInfo records in
// the dialog's order, a cancelled dialog answers [], and the command runs off the caller's
// thread with the dialog the shell handed the dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/production_commands.h"
#include "commands/dispatcher.h"
#include "core/file_dialog.h"
#include "core/window.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

class ScriptedDialog final : public FileDialog {
 public:
  explicit ScriptedDialog(std::optional<std::vector<std::string>> picked)
      : picked_(std::move(picked)) {}
  std::optional<std::vector<std::string>> open_files(const std::string& title) override {
    std::lock_guard lock(mu);
    titles.push_back(title);
    thread = std::this_thread::get_id();
    return picked_;
  }
  std::mutex mu;
  std::vector<std::string> titles;
  std::thread::id thread;

 private:
  std::optional<std::vector<std::string>> picked_;
};

TEST(PickFiles, PickedPathsBecomeFileInfosInTheDialogsOrder) {
  test::TempDir dir;
  test::write_file(dir / "b.txt", "12345");
  test::write_file(dir / "a bild.png", std::string(1000, 'x'));
  std::filesystem::create_directory(dir / "mapp");
  const std::string missing = (dir / "borta.pdf").string();

  ScriptedDialog dialog({{(dir / "b.txt").string(), (dir / "a bild.png").string(), missing}});
  auto got = pick_files(dialog);
  ASSERT_TRUE(got) << got.error().message;
  const std::string d = dir.path().string();
  Json want = Json::parse(R"([
    {"path":")" + d + R"(/b.txt","name":"b.txt","size":5},
    {"path":")" + d + R"(/a bild.png","name":"a bild.png","size":1000},
    {"path":")" + d + R"(/borta.pdf","name":"borta.pdf","size":0}])");
  EXPECT_EQ(*got, want);
  EXPECT_EQ(dump_compact((*got)[0]),
            R"({"path":")" + d + R"(/b.txt","name":"b.txt","size":5})");
  ASSERT_EQ(dialog.titles.size(), 1u);
  EXPECT_EQ(dialog.titles[0], "Välj filer eller bilder att bifoga");
}

// A path that is not UTF-8 cannot travel to the page and back as text: the file would be
// "unreadable" at sending. The pick is refused, naming the file as it would be shown.
TEST(PickFiles, APathThatIsNotUtf8IsRefusedNamingTheFile) {
  test::TempDir dir;
  test::write_file(dir / "b.txt", "12345");
  std::filesystem::create_directory(dir / "r\xe5");
  test::write_file(dir / "r\xe5" / "bild.png", "png");
  struct Case {
    std::string path;
    std::string shown;
  };
  // Latin-1 "å" in the file's name, then in its folder's.
  for (const Case& c : {Case{(dir / "r\xe5.txt").string(), "r\xef\xbf\xbd.txt"},
                        Case{(dir / "r\xe5" / "bild.png").string(), "bild.png"}}) {
    test::write_file(dir / "r\xe5.txt", "abc");
    ScriptedDialog dialog({{(dir / "b.txt").string(), c.path}});
    auto got = pick_files(dialog);
    ASSERT_FALSE(got) << dump_compact(*got);
    EXPECT_EQ(got.error().kind, ErrorKind::Input);
    EXPECT_EQ(got.error().message,
              "Filen \"" + c.shown +
                  "\" kan inte bifogas. Namnet på filen eller på mappen den ligger i har tecken "
                  "som Ormel inte kan läsa. Byt namn och välj filen igen. Inga av de valda "
                  "filerna har bifogats.");
  }
}

TEST(PickFiles, CancelledOrEmptyGivesAnEmptyArrayNeverNull) {
  ScriptedDialog cancelled(std::nullopt);
  EXPECT_EQ(dump_compact(*pick_files(cancelled)), "[]");
  ScriptedDialog nothing(std::vector<std::string>{});
  EXPECT_EQ(dump_compact(*pick_files(nothing)), "[]");
}

TEST(PickFiles, TheCommandAsksTheShellsDialogOnAPoolThread) {
  test::TempDir dir;
  test::write_file(dir / "x.txt", "x");
  struct Case {
    std::shared_ptr<ScriptedDialog> dialog;  // null: a program without a dialog
    std::string answer;
  };
  auto picked = std::make_shared<ScriptedDialog>(std::vector<std::string>{(dir / "x.txt").string()});
  auto cancelled = std::make_shared<ScriptedDialog>(std::nullopt);
  for (const Case& c : {Case{picked, R"([{"path":")" + (dir / "x.txt").string() +
                                         R"(","name":"x.txt","size":1}])"},
                        Case{cancelled, "[]"}, Case{nullptr, "[]"}}) {
    Dispatcher dispatcher(production_commands(), std::make_shared<NoWindow>());
    if (c.dialog) dispatcher.set_file_dialog(c.dialog);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
    dispatcher.deliver("pick_files", Json::object(), [&](Answer a) {
      std::lock_guard lock(mu);
      answer = a;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, c.answer);
    if (c.dialog) {
      EXPECT_NE(c.dialog->thread, std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace ormel
