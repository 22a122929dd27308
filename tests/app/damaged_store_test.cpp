// A damaged local store never keeps the program from starting: the file and its WAL files are
// set aside under a name of their own, never deleted, and a new store is made. A folder in the
// store's place or a store that cannot be opened still ends start-up with its error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "app/setup.h"
#include "store/probe/probe.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;

// Start-up in a child process (the instance lock lives as long as the process): 0 when it
// succeeded and the store answers a query, 10 when start-up failed.
int start_in_child(const fs::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    ShellServices s;
    s.credentials = std::make_shared<MemoryCredentialStore>();
    s.data_dir = dir;
    s.start_workers = false;
    auto r = setup_app(s);
    if (!r.ok() || !r->state) _exit(10);
    try {
      probe::messages(r->state->db);
    } catch (const std::exception&) {
      _exit(11);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A store of a few hundred pages, cut to a third of its length.
std::string truncated_store(const fs::path& scratch) {
  fs::path p = scratch / "big.db";
  probe::write_filler_database(p);
  std::string bytes = test::read_file(p);
  return bytes.substr(0, bytes.size() / 3);
}

std::vector<fs::path> set_aside(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("ormel.db.bad-", 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DamagedStore, IsSetAsideWithItsWalFilesAndANewOneIsMade) {
  test::TempDir scratch;
  struct Case {
    const char* what;
    std::string db;
    bool with_wal;
  };
  const std::vector<Case> cases = {
      {"garbage", std::string(5000, 'x'), false},
      {"garbage with WAL files", "not a database at all, just some text\n", true},
      {"truncated", truncated_store(scratch.path()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    test::write_file(dir / "ormel.db", c.db);
    if (c.with_wal) {
      test::write_file(dir / "ormel.db-wal", "wal bytes");
      test::write_file(dir / "ormel.db-shm", "shm bytes");
    }
    ASSERT_EQ(start_in_child(dir.path()), 0);
    auto aside = set_aside(dir.path());
    ASSERT_EQ(aside.size(), c.with_wal ? 3u : 1u);
    EXPECT_EQ(test::read_file(aside[0]), c.db);
    if (c.with_wal) {
      EXPECT_EQ(test::read_file(aside[0].string() + "-shm"), "shm bytes");
      EXPECT_EQ(test::read_file(aside[0].string() + "-wal"), "wal bytes");
    }
    // The new store is sound: the next start keeps it.
    ASSERT_EQ(start_in_child(dir.path()), 0);
    EXPECT_EQ(set_aside(dir.path()).size(), aside.size());
  }
}

TEST(DamagedStore, AFolderInItsPlaceStillEndsStartUp) {
  test::TempDir dir;
  fs::create_directories(dir / "ormel.db" / "inside");
  EXPECT_EQ(start_in_child(dir.path()), 10);
  EXPECT_TRUE(fs::is_directory(dir / "ormel.db" / "inside"));
  EXPECT_TRUE(set_aside(dir.path()).empty());
}

}  // namespace
}  // namespace ormel
