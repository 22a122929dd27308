/*
 * Implements DovecotAccountTest, which starts one Dovecot with a rawlog folder per user, keeps the
 * test CA trusted and builds an AppStateFixture holding alice's account. For each session Dovecot
 * writes a .in file, read here as the commands, and a .out file, read for completions. commands()
 * and commands_with() read the .in files, and sent_before_answered() pairs a .in file with its
 * .out file. clear_commands() records file sizes in marks_, so later reads skip what was already
 * there.
 */
#include "dovecot_account.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ormel::test {

namespace fs = std::filesystem;

namespace {

fs::path rawlog_dir(Dovecot& d, const std::string& user) { return d.home(user) / "rawlog"; }

void make_rawlog_dir(Dovecot& d, const std::string& user) {
  fs::create_directories(rawlog_dir(d, user));
  // The folder is created and re-owned before SetUp calls start(). A failed chown throws instead
  // of leaving a folder the rawlog may not be written to.
  if (::chown(rawlog_dir(d, user).c_str(), 65534, 65534) != 0)
    throw std::runtime_error("chown rawlog");
}

}  // namespace

void DovecotAccountTest::SetUp() {
  ORMEL_REQUIRE_TEST_NETNS();
  DovecotOptions options;
  // %h is the user's home, which matches rawlog_dir().
  options.extra_config = "rawlog_dir = %h/rawlog\n";
  dovecot = std::make_unique<Dovecot>(options);
  make_rawlog_dir(*dovecot, "alice");
  make_rawlog_dir(*dovecot, "bob");
  dovecot->start();
  // The trust object lives as long as the test, keeping the CA environment set for the fixture and
  // its accounts.
  trust = std::make_unique<TrustTestCa>();
  f = std::make_unique<AppStateFixture>();
  f->add_account(imap_account(ALICE, "localhost", Dovecot::kImapsPort, "alice"), "alicepw");
}

void DovecotAccountTest::add_bob() {
  f->add_account(imap_account(BOB, "localhost", Dovecot::kImapsPort, "bob"), "bobpw");
}

std::vector<std::string> DovecotAccountTest::commands(const std::string& user) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(rawlog_dir(*dovecot, user))) {
    if (e.path().extension() == ".in") files.push_back(e.path());
  }
  // Files are read in sorted path order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const fs::path& p : files) {
    std::ifstream in(p, std::ios::binary);
    // Reading starts at the size clear_commands() noted, so only lines written since then are
    // returned.
    if (auto m = marks_.find(p); m != marks_.end()) in.seekg(static_cast<std::streamoff>(m->second));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Each line starts with the time it was logged.
      size_t space = line.find(' ');
      // A run of digits and dots up to the first space is the logged time and is removed; other
      // lines are kept whole. For example, "12.5 A1 NOOP" becomes "A1 NOOP".
      if (space != std::string::npos &&
          line.find_first_not_of("0123456789.", 0) == space) {
        line.erase(0, space + 1);
      }
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> DovecotAccountTest::commands_with(const std::string& needle,
                                                           const std::string& user) {
  std::vector<std::string> out;
  for (const std::string& line : commands(user)) {
    if (line.find(needle) == std::string::npos) continue;
    // Drops the first word, the tag, so "A3 SELECT INBOX" yields "SELECT INBOX".
    size_t space = line.find(' ');
    out.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return out;
}

namespace {

struct StampedLine {
  double at = 0;  // as the server stamped it
  std::string text;
};

std::vector<StampedLine> stamped_lines(const fs::path& file) {
  std::vector<StampedLine> out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t space = line.find(' ');
    // Lines without a leading time stamp are skipped here, unlike in commands(), because each kept
    // line needs a time.
    if (space == std::string::npos || line.find_first_not_of("0123456789.") != space) continue;
    out.push_back({std::stod(line.substr(0, space)), line.substr(space + 1)});
  }
  return out;
}

}  // namespace

bool DovecotAccountTest::sent_before_answered(const std::string& earlier, const std::string& later,
                                              const std::string& user) {
  for (const auto& e : fs::directory_iterator(rawlog_dir(*dovecot, user))) {
    if (e.path().extension() != ".in") continue;
    auto in = stamped_lines(e.path());
    auto find = [&](const std::string& needle) {
      return std::find_if(in.begin(), in.end(), [&](const StampedLine& l) {
        return l.text.find(needle) != std::string::npos;
      });
    };
    // Each needle is matched on the first line in this session that contains it.
    auto first = find(earlier);
    auto second = find(later);
    if (first == in.end() || second == in.end()) continue;
    // The earlier command's tag plus a space, e.g. "A5 ", starts the server's tagged completion
    // line in the matching .out file.
    const std::string tag = first->text.substr(0, first->text.find(' ')) + " ";
    fs::path out_file = e.path();
    out_file.replace_extension(".out");
    for (const StampedLine& l : stamped_lines(out_file)) {
      // True when the later command was stamped no later than the earlier command's completion.
      if (l.text.rfind(tag, 0) == 0) return second->at <= l.at;
    }
    // Both commands were found, but no completion was found: this throws instead of returning a
    // guess.
    throw std::runtime_error("no completion of " + earlier + " in the rawlog");
  }
  // Reached only when no single session file holds both commands.
  throw std::runtime_error("commands not found in one session: " + earlier + " / " + later);
}

void DovecotAccountTest::clear_commands(const std::string& user) {
  // Live sessions keep writing to their files, so remember how far each one was read.
  for (const auto& e : fs::directory_iterator(rawlog_dir(*dovecot, user))) {
    // Files of sessions that start after this call have no mark and are read from their beginning.
    marks_[e.path()] = fs::file_size(e.path());
  }
}

}  // namespace ormel::test
