// The errors of building, in the order in which they can occur, through build_outgoing_message
// on a real state (accounts list, database) and real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compose/outgoing.h"
#include "message_readers.h"
#include "support/state_fixture.h"

namespace ormel {
namespace {

const std::string ALICE = "alice@example.test";
// file_error puts "Filen \"" and the file's name before this tail.
const std::string FILE_ERROR_TAIL = "\" kunde inte läsas. Den kan ha flyttats eller tagits bort.";

class BuildErrors : public ::testing::Test {
 protected:
  // Each test starts with one IMAP account for ALICE, so compose() passes the account check.
  void SetUp() override {
    f.add_account(test::imap_account(ALICE, "localhost", 993));
  }
  Compose compose() {
    Compose c;
    c.account = ALICE;
    c.to = "bo@example.se";
    return c;
  }
  // ftruncate sets the size without writing any bytes, so files of gigabytes cost no writing.
  std::string sparse(const std::string& name, off_t size) {
    const std::string path = (f.dir / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (f.dir / name).string();
    test::write_file(path, bytes);
    return path;
  }
  static CommandError file_error(const std::string& name) {
    return CommandError::input("Filen \"" + name + FILE_ERROR_TAIL);
  }
  static CommandError too_large() { return CommandError::input(ATTACHMENTS_TOO_LARGE_MESSAGE); }

  test::AppStateFixture f;
};

TEST_F(BuildErrors, InTheOrderTheyCanOccur) {
  // Never created, so it is always an unreadable attachment.
  const std::string missing = (f.dir / "borta.pdf").string();
  struct Row {
    std::string what;
    Compose compose;
    CommandError error;
  };
  // Each row but the last also breaks a later check (empty To, the missing file), so getting the
  // earlier error proves that check runs first.
  Compose unknown = compose();
  unknown.account = "ingen@example.se";
  unknown.to = "";  // would be the next error
  unknown.attachments = {missing};
  Compose malformed = compose();
  // The first address is valid; the second has no complete domain and is quoted as written. Cc is
  // bad too, but To is checked first.
  malformed.to = "bo@example.se, Bo <bo@example";
  malformed.cc = "also bad";
  malformed.attachments = {missing};
  Compose malformed_cc = compose();
  // Example: the quoted address keeps its trailing full stop, "fel.".
  malformed_cc.cc = "cc@example.se, fel.";
  Compose nobody = compose();
  // Only separators and spaces: this counts as no recipient, not as a malformed one.
  nobody.to = " ,; ";
  nobody.attachments = {missing};
  Compose second_missing = compose();
  // Files one and three are readable and the fourth is over the limit, yet the missing second file
  // is what is reported, so files are read before the total size is judged.
  second_missing.attachments = {file("ett.txt", "1"), missing, file("tre.txt", "3")};
  second_missing.attachments.push_back(sparse("stor.bin", ATTACHMENT_LIMIT + 1));
  const std::vector<Row> rows = {
      {"unknown account", unknown, CommandError::other("Kontot finns inte längre.")},
      {"malformed To before Cc and files", malformed,
       CommandError::input("Adressen \"Bo <bo@example\" ser inte ut som en riktig e-postadress. "
                           "Kontrollera stavningen.")},
      {"malformed Cc, full stop kept", malformed_cc,
       CommandError::input("Adressen \"fel.\" ser inte ut som en riktig e-postadress. "
                           "Kontrollera stavningen.")},
      {"no recipient before files", nobody, CommandError::input("Skriv vem mejlet ska skickas till.")},
      {"unreadable file before size", second_missing, file_error("borta.pdf")},
  };
  for (const auto& row : rows) {
    auto built = build_outgoing_message(f.app(), row.compose, false);
    ASSERT_FALSE(built) << row.what;
    EXPECT_EQ(built.error(), row.error) << row.what;
  }
  // A draft needs no recipient but still every file.
  auto draft = build_outgoing_message(f.app(), nobody, true);
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error(), file_error("borta.pdf"));
}

TEST_F(BuildErrors, OnlyRegularFilesAreRead) {
  const std::string fifo = (f.dir / "rör").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (f.dir / "mapp").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string link = (f.dir / "länk.txt").string();
  ASSERT_EQ(::symlink(file("mål.txt", "innehåll").c_str(), link.c_str()), 0);
  // The name in the error is the last path component, empty for "/".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {fifo, "rör"}, {folder, "mapp"}, {"/dev/zero", "zero"}, {"/", ""}};
  for (bool draft : {false, true}) {
    for (const auto& [path, name] : refused) {
      Compose c = compose();
      c.attachments = {path};
      // A named pipe would block a reader for ever: it must be refused without opening it.
      auto built = build_outgoing_message(f.app(), c, draft);
      ASSERT_FALSE(built) << path;
      EXPECT_EQ(built.error(), file_error(name)) << path;
    }
  }
  Compose c = compose();
  c.attachments = {link};
  auto built = build_outgoing_message(f.app(), c, false);
  ASSERT_TRUE(built) << built.error().message;
  // A link is followed; the attachment carries the link's own name.
  const Json msg = test::python_read(built->raw.read_all());
  ASSERT_EQ(msg.at("parts").size(), 2u);
  EXPECT_EQ(msg.at("parts")[1].at("filename"), "länk.txt");
  EXPECT_EQ(test::python_data(msg.at("parts")[1]), "innehåll");
}

// ATTACHMENT_LIMIT - 1 bytes plus the one byte "x" total exactly ATTACHMENT_LIMIT and are
// accepted; ATTACHMENT_LIMIT plus one byte is refused.
TEST_F(BuildErrors, LimitIsExactlyTwentyFourMebibytes) {
  Compose exact = compose();
  exact.attachments = {sparse("a.bin", ATTACHMENT_LIMIT - 1), file("b.txt", "x")};
  auto sent = build_outgoing_message(f.app(), exact, false);
  ASSERT_TRUE(sent) << sent.error().message;

  Compose over = compose();
  over.attachments = {sparse("c.bin", ATTACHMENT_LIMIT), file("d.txt", "x")};
  auto refused = build_outgoing_message(f.app(), over, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), too_large());
  // Drafts are not held to it.
  auto draft = build_outgoing_message(f.app(), over, true);
  EXPECT_TRUE(draft) << draft.error().message;
}

// A draft is built only when it can be read back whole; the refusal names the files a draft
// can carry, and files of just that size are a draft that can be read back.
TEST_F(BuildErrors, ADraftTooLargeToReadBackNamesTheFilesItCanCarry) {
  // Shifting by 20 gives the whole mebibytes of DRAFT_FILES_LIMIT, rounded down; the refusal text
  // shows this number.
  const std::string named = std::to_string(DRAFT_FILES_LIMIT >> 20);
  EXPECT_EQ(named, "92");
  Compose fits = compose();
  // 92 << 20 bytes is the whole-MiB size, at or below the limit, and its draft must still fit
  // within MAX_READABLE_MESSAGE.
  fits.attachments = {sparse("a.bin", static_cast<off_t>((DRAFT_FILES_LIMIT >> 20) << 20))};
  auto kept = build_outgoing_message(f.app(), fits, true);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_LE(kept->raw.size(), MAX_READABLE_MESSAGE);

  Compose over = compose();
  // The limit plus 2 MiB more is over it; the refusal fills the 92 into
  // DRAFT_TOO_LARGE_TO_KEEP_MESSAGE.
  over.attachments = {sparse("b.bin", static_cast<off_t>(DRAFT_FILES_LIMIT)), sparse("c.bin", off_t{2} << 20)};
  auto refused = build_outgoing_message(f.app(), over, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::input(fill_text(DRAFT_TOO_LARGE_TO_KEEP_MESSAGE, {named})));
  EXPECT_NE(refused.error().message.find("bilagorna får vara högst 92 MB tillsammans"),
            std::string::npos);
}

TEST_F(BuildErrors, HugeFileIsRefusedWithoutReadingIt) {
  Compose c = compose();
  c.attachments = {sparse("film.mp4", off_t(4) << 30)};
  // The peak resident size is sampled before and after: reading the 4 GiB file into memory would
  // raise it by gigabytes, far past the 16 MiB allowed.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto built = build_outgoing_message(f.app(), c, false);
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), too_large());
  // ru_maxrss is in KiB: the peak grew by less than 16 MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

}  // namespace
}  // namespace ormel
