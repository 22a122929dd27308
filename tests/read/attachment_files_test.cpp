// Writing attachments to disk: free numbered names claimed atomically, blocked names never
// written, the private folder under the temporary folder, the internet-zone mark, files info.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "read/attachment_files.h"
#include "read/attachments.h"
#include "read/file_info.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;

// Any getxattr failure gives an empty string, whether the attribute is absent or longer than the
// 64-byte buffer, so a comparison with ZONE_IDENTIFIER fails instead of throwing.
std::string zone_mark(const fs::path& p) {
  char buf[64];
  ssize_t n = getxattr(p.c_str(), ZONE_ATTRIBUTE, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Sorted bare names of the folder's entries, so an empty result shows that nothing was left
// behind, not even a partial or temporary file.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each case seeds a fresh downloads folder with the listed entries, saves one attachment there and
// checks the name it lands under. The number goes before the last extension only, so
// "arkiv.tar.gz" becomes "arkiv.tar (1).gz". A name that sanitises to nothing ("...") falls back
// to "bilaga", which then collides like any other name.
TEST(SaveAttachment, FreeNumberedNames) {
  struct {
    std::vector<std::string> existing;
    std::string name;
    std::string want;
  } cases[] = {
      {{}, "rapport.pdf", "rapport.pdf"},
      {{"rapport.pdf", "rapport (1).pdf"}, "rapport.pdf", "rapport (2).pdf"},
      {{"README"}, "README", "README (1)"},
      {{"arkiv.tar.gz"}, "arkiv.tar.gz", "arkiv.tar (1).gz"},
      {{"bilaga"}, "...", "bilaga (1)"},
      {{"mapp.pdf/"}, "mapp.pdf", "mapp (1).pdf"},  // a folder of that name counts too
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path downloads = dir / "Hämtade";
    fs::create_directories(downloads);
    for (const std::string& e : c.existing) {
      // A trailing slash marks an entry to be made as a folder under its name without the slash.
      if (e.back() == '/') {
        fs::create_directory(downloads / e.substr(0, e.size() - 1));
      } else {
        test::write_file(downloads / e, "gammal");
      }
    }
    auto saved = save_attachment_in(downloads, {c.name, "application/pdf", "ny"});
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(file_name_string(saved->string()), c.want);
    EXPECT_EQ(test::read_file(*saved), "ny");
    EXPECT_EQ(zone_mark(*saved), std::string(ZONE_IDENTIFIER));
    // The taken files must keep their old content, which shows the save never wrote over a name
    // already in use.
    for (const std::string& e : c.existing) {
      if (e.back() != '/') {
        EXPECT_EQ(test::read_file(downloads / e), "gammal");
      }
    }
  }
}

// Twenty-four threads save the same name with different content at once, over five rounds. All
// names must differ, and each file must hold 100000 copies of one letter, so no two saves claimed
// one name and no file mixes two writers' bytes.
TEST(SaveAttachment, SavesAtTheSameMomentNeverShareAFile) {
  constexpr int N = 24;
  for (int round = 0; round < 5; ++round) {
    test::TempDir dir;
    std::vector<std::thread> threads;
    std::vector<std::string> names(N);
    for (int i = 0; i < N; ++i) {
      threads.emplace_back([&, i] {
        auto saved = save_attachment_in(
            dir.path(), {"samma.txt", "text/plain", std::string(100000, static_cast<char>('a' + i))});
        // A failed save leaves its slot empty, which shrinks the set of names below N and fails
        // the check after the joins.
        if (saved.ok()) names[i] = saved->filename().string();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), size_t{N});
    for (const std::string& n : names) {
      std::string bytes = test::read_file(dir / n);
      ASSERT_EQ(bytes.size(), 100000u) << n;
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), bytes[0]), 100000) << n;
    }
  }
}

// These names are blocked by a trailing dot and space, a direction override, or an upper-case
// double extension. The save path and the opening path must both refuse with the same input error.
// The final listing shows that neither made any folder at all.
TEST(SaveAttachment, BlockedNamesAreNeverWritten) {
  test::TempDir dir;
  for (const char* name : {"x.exe", "x.exe. ", "bild\u202Egpj.exe", "Faktura.PDF.BAT"}) {
    auto saved = save_attachment_in(dir / "Hämtade", {name, "application/octet-stream", "MZ"});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), CommandError::input(BLOCKED_ATTACHMENT_MESSAGE));
    auto opened = write_attachment_for_opening(dir.path(), 1, 0, {name, "", "MZ"});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), CommandError::input(BLOCKED_ATTACHMENT_MESSAGE));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A disk without room says so in Swedish, as every text does (the system's own words are
// English: "No space left on device"), and leaves no half-written file behind.
TEST(SaveAttachment, AFullDiskIsToldInSwedish) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  // A 1 << 20 = 1048576-byte disk with no room left, so the 256 << 10 = 262144-byte save must fail
  // with the fixed message and leave the folder empty.
  test::SmallDisk disk(1 << 20);
  fs::create_directories(disk / "Hämtade");
  disk.leave_free(0);
  auto saved = save_attachment_in(disk / "Hämtade", {"rapport.pdf", "application/pdf",
                                                     std::string(256 << 10, 'r')});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message,
            "Det gick inte att läsa eller skriva en fil (det finns ingen plats kvar på disken).");
  EXPECT_TRUE(names_in(disk / "Hämtade").empty());
}

// The name is 150 two-byte "ä" (300 bytes) plus ".pdf", over the 255-byte limit checked below.
// Both saves must be shortened yet keep ".pdf" after a whole "ä", and the second still gets its "
// (1)".
TEST(SaveAttachment, ALongNameIsShortenedToFitAndKeepsItsType) {
  test::TempDir dir;
  std::string name;
  for (int i = 0; i < 150; ++i) name += "ä";  // 300 bytes
  name += ".pdf";
  auto first = save_attachment_in(dir.path(), {name, "application/pdf", "1"});
  auto second = save_attachment_in(dir.path(), {name, "application/pdf", "2"});
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  std::string a = first->filename().string(), b = second->filename().string();
  EXPECT_LE(a.size(), 255u);
  EXPECT_LE(b.size(), 255u);
  EXPECT_TRUE(a.ends_with("ä.pdf")) << a;
  EXPECT_TRUE(b.ends_with("ä (1).pdf")) << b;
}

// The file goes into "ormel-bilagor-<euid>" under the given temporary folder, in a subfolder named
// from the two numbers ("1234-2"). The colon in the name becomes "_". The folder must be mode 0700
// and the file must carry no execute bit.
TEST(OpenAttachment, WritesIntoThePrivateFolderAndReplaces) {
  test::TempDir tmp;
  auto first = write_attachment_for_opening(tmp.path(), 1234, 2, {"rapport: maj.pdf", "", "ett"});
  ASSERT_TRUE(first.ok()) << first.error().message;
  fs::path own = tmp / ("ormel-bilagor-" + std::to_string(geteuid()));
  EXPECT_EQ(*first, own / "1234-2" / "rapport_ maj.pdf");
  EXPECT_EQ(test::read_file(*first), "ett");
  EXPECT_EQ(zone_mark(*first), std::string(ZONE_IDENTIFIER));
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // never executable

  // The same numbers and name again replace the content in place rather than taking a numbered
  // name.
  auto again = write_attachment_for_opening(tmp.path(), 1234, 2, {"rapport: maj.pdf", "", "två"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(test::read_file(*again), "två");

  // The user's own files (a reopened draft's) carry no mark.
  auto own_file = write_private_file(own, "utkast.txt", "x", ZoneMark::None);
  ASSERT_TRUE(own_file.ok());
  EXPECT_EQ(zone_mark(*own_file), "");
}

// Only when run as root can the folder be handed to another owner. The write must then fail with
// ErrorKind::Other and the file-error message. Ownership goes back to root afterwards so the
// folder can be removed.
TEST(OpenAttachment, RefusesAFolderOrFileThatIsNotOurs) {
  test::TempDir tmp;
  fs::path own = tmp / ("ormel-bilagor-" + std::to_string(geteuid()));
  // Someone else made the folder first.
  fs::create_directory(own);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    auto r = write_attachment_for_opening(tmp.path(), 1, 0, {"a.txt", "", "x"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_TRUE(r.error().message.starts_with("Det gick inte att läsa eller skriva en fil ("))
        << r.error().message;
    ASSERT_EQ(chown(own.c_str(), 0, 0), 0);
  }
  // A link in place of the folder, or of the file, is never followed.
  fs::remove(own);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", own);
  EXPECT_FALSE(write_attachment_for_opening(tmp.path(), 1, 0, {"a.txt", "", "x"}).ok());
  fs::remove(own);
  fs::create_directories(own / "1-0");
  // owner_all gives the folder mode 0700, so only the link inside it is at fault in the next
  // check.
  fs::permissions(own, fs::perms::owner_all);
  fs::create_symlink(tmp / "elsewhere" / "target", own / "1-0" / "a.txt");
  EXPECT_FALSE(write_attachment_for_opening(tmp.path(), 1, 0, {"a.txt", "", "x"}).ok());
  // The link's target does not exist, and it must still not exist afterwards, proving the write
  // did not follow the link.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "target"));
}

// files_info returns one entry per input, in order, with duplicates kept. A missing path gets size
// 0, and a folder gets its stat size. "/" and "a/.." get an empty name, and "mapp/" gets the name
// before the slash.
TEST(FileInfo, NamesAndSizes) {
  test::TempDir dir;
  test::write_file(dir / "brev.pdf", std::string(1234, 'x'));
  fs::create_directory(dir / "mapp");
  std::string file = (dir / "brev.pdf").string();
  std::string missing = (dir / "borta.txt").string();
  std::string folder = (dir / "mapp").string();
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  std::vector<FileInfo> got = files_info({file, missing, folder, file, "/", "a/..", "mapp/"});
  std::vector<FileInfo> want = {{file, "brev.pdf", 1234},
                                {missing, "borta.txt", 0},
                                {folder, "mapp", static_cast<uint64_t>(st.st_size)},
                                {file, "brev.pdf", 1234},
                                {"/", "", static_cast<uint64_t>(0)},
                                {"a/..", "", 0},
                                {"mapp/", "mapp", 0}};
  // The size of "/" differs between systems, so the expected value is taken from file_info itself.
  want[4].size = file_info("/").size;
  EXPECT_EQ(got, want);
  // An empty list serialises as "[]", and quotes in paths and names are escaped.
  EXPECT_EQ(serialize_file_info({}), "[]");
  EXPECT_EQ(serialize_file_info({{"/x/\"a\".txt", "\"a\".txt", 3}}),
            R"([{"path":"/x/\"a\".txt","name":"\"a\".txt","size":3}])");
}

}  // namespace
}  // namespace ormel
