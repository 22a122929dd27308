// Start at login: the XDG autostart entry on a configuration folder of the test's own, read
// back the way the desktop reads it (GLib's "gio launch" starts it), and the two commands
// through the harness as the page calls them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/xdg_autostart.h"
#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

using test::HarnessClient;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string ENTRY = "autostart/se.ormel.mail.desktop";

// Runs a program with arguments and waits; its exit code.
int run(std::vector<std::string> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(XdgAutostart, OnOffAndSwitchedOffByTheUser) {
  TempDir dir;
  XdgAutostart entry({.executable = "/opt/Ormel/ormel", .config_home = dir / "config"});
  auto on = [&] {
    auto r = entry.is_enabled();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() && *r;
  };
  EXPECT_FALSE(on());  // no folder at all yet
  ASSERT_TRUE(entry.enable().ok());
  EXPECT_EQ(read_file(dir / "config" / ENTRY),
            "[Desktop Entry]\nType=Application\nName=Ormel\nComment=Läs och skriv e-post\n"
            "Exec=\"/opt/Ormel/ormel\" --autostart\nIcon=se.ormel.mail\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(on());
  // Nothing is left beside it.
  auto listed = std::filesystem::directory_iterator(dir / "config/autostart");
  EXPECT_EQ(std::distance(begin(listed), end(listed)), 1);

  const std::string written = read_file(dir / "config" / ENTRY);
  // How the desktop's list of start-up programs switches it off, and other hands' entries.
  const std::pair<std::string, bool> cases[] = {
      {written + "Hidden=true\n", false},
      {written + "Hidden = 1\n", false},
      {written + "Hidden=false\n", true},
      {"[Desktop Entry]\nExec=/opt/Ormel/ormel --autostart\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nExec=/opt/Ormel/ormel\n", true},
      {"[Desktop Entry]\r\nExec=\"/opt/Ormel/ormel\" --autostart\r\n", true},
      {"[Desktop Entry]\nExec=/opt/Other/ormel --autostart\n", false},
      {"[Desktop Entry]\nExec=\"/opt/Ormel/ormel --autostart\n", false},  // unclosed quote
      {"[Desktop Entry]\nName=Ormel\n", false},
      {"[Other Group]\nExec=/opt/Ormel/ormel\n", false},
      {"[Desktop Entry]\nExec=/opt/Ormel/ormel\n[Desktop Action x]\nHidden=true\n", true},
      {"", false},
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir / "config" / ENTRY, text);
    EXPECT_EQ(on(), expected) << text;
  }

  // Switching on again replaces a switched-off entry.
  write_file(dir / "config" / ENTRY, written + "Hidden=true\n");
  ASSERT_TRUE(entry.enable().ok());
  EXPECT_TRUE(on());
  EXPECT_EQ(read_file(dir / "config" / ENTRY), written);

  ASSERT_TRUE(entry.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "config" / ENTRY));
  EXPECT_FALSE(on());
  EXPECT_TRUE(entry.disable().ok());  // none to remove is no failure
}

TEST(XdgAutostart, ALinkToTheProgramCountsAsTheProgram) {
  TempDir dir;
  write_file(dir / "ormel", "");
  std::filesystem::create_symlink(dir / "ormel", dir / "ormel-link");
  XdgAutostart entry({.executable = dir / "ormel", .config_home = dir / "config"});
  std::filesystem::create_directories(dir / "config/autostart");
  write_file(dir / "config" / ENTRY,
             "[Desktop Entry]\nExec=" + (dir / "ormel-link").string() + " --autostart\n");
  auto r = entry.is_enabled();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST(XdgAutostart, TheDesktopStartsTheProgramWhateverItsPathHolds) {
  if (run({"gio", "help", "launch"}) != 0) GTEST_SKIP() << "gio (libglib2.0-bin) is missing";
  TempDir dir;
  const std::string names[] = {
      "plain", "with space", "quote\"s", "dollar$HOME", "back\\slash", "tick`x`",
      "semi;amp&(paren)", "åäö ÅÄÖ", "'single'", "~tilde",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto folder = dir / "bin" / name;
    std::filesystem::create_directories(folder);
    auto program = folder / "ormel";
    auto out = dir / "started";
    std::filesystem::remove(out);
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() + "'\n");
    ::chmod(program.c_str(), 0755);
    XdgAutostart entry({.executable = program, .config_home = dir / "config"});
    ASSERT_TRUE(entry.enable().ok());
    auto r = entry.is_enabled();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
    ASSERT_EQ(run({"gio", "launch", (dir / "config" / ENTRY).string()}), 0);
    for (int i = 0; i < 100 && read_file(out).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read_file(out), program.string() + "\n--autostart\n");
  }
}

TEST(XdgAutostart, EveryPathIsReadBackAsWritten) {
  // "%" and line ends too (GLib's loader cannot find a program whose path holds "%", so the
  // launch test leaves it out).
  TempDir dir;
  for (std::string p : {"/a b/c", "/x%y/%%z", "/q\"\\$`/n\nl\tt\rr", "/[Desktop Entry]/=x"}) {
    SCOPED_TRACE(p);
    XdgAutostart entry({.executable = p, .config_home = dir / "config"});
    XdgAutostart other({.executable = p + "x", .config_home = dir / "config"});
    ASSERT_TRUE(entry.enable().ok());
    auto r = entry.is_enabled();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r) << read_file(dir / "config" / ENTRY);
    r = other.is_enabled();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
  XdgAutostart entry({.executable = "/x%f", .config_home = dir / "config"});
  ASSERT_TRUE(entry.enable().ok());
  EXPECT_NE(read_file(dir / "config" / ENTRY).find("\nExec=\"/x%%f\" --autostart\n"),
            std::string::npos);
}

TEST(XdgAutostart, ConfigurationFolderFromTheEnvironment) {
  TempDir dir;
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_config = old_config ? old_config : "";
  std::string saved_home = old_home ? old_home : "";
  setenv("HOME", (dir / "home").c_str(), 1);
  XdgAutostart entry;
  setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  EXPECT_EQ(entry.entry_path(), dir / "xdg" / ENTRY);
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not valid: ignored
  EXPECT_EQ(entry.entry_path(), dir / "home/.config" / ENTRY);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(entry.entry_path(), dir / "home/.config" / ENTRY);
  if (old_config) setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

TEST(AutostartCommands, OnOffSwitchedOffAndAFolderThatRefuses) {
  TempDir dir;
  auto config = dir / "config";
  HarnessClient h({.data_dir = dir / "data", .env = {{"XDG_CONFIG_HOME", config.string()}}});
  auto get = [&] {
    auto a = h.call("get_autostart");
    EXPECT_TRUE(a.ok);
    return a.ok ? *a.ok : Json();
  };
  auto set = [&](bool on) { return h.call("set_autostart", {{"enabled", on}}); };

  EXPECT_EQ(get(), false);
  auto a = set(true);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(*a.ok, nullptr);
  // The entry starts the harness itself, the program that wrote it.
  std::string text = read_file(config / ENTRY);
  auto self = std::filesystem::canonical(HarnessClient::binary()).string();
  EXPECT_NE(text.find("\nExec=\"" + self + "\" --autostart\n"), std::string::npos) << text;
  EXPECT_EQ(get(), true);

  write_file(config / ENTRY, text + "Hidden=true\n");
  EXPECT_EQ(get(), false);
  ASSERT_TRUE(set(true).ok);  // switches it on again
  EXPECT_EQ(get(), true);
  ASSERT_TRUE(set(false).ok);
  EXPECT_FALSE(std::filesystem::exists(config / ENTRY));
  EXPECT_EQ(get(), false);

  // An entry that cannot be read answers false, without a message.
  std::filesystem::create_directories(config / ENTRY);
  EXPECT_EQ(get(), false);
  std::filesystem::remove(config / ENTRY);

  // A folder that cannot take the entry: "autostart" is a file.
  std::filesystem::remove_all(config / "autostart");
  write_file(config / "autostart", "");
  a = set(true);
  ASSERT_TRUE(a.err);
  EXPECT_EQ((*a.err)["kind"], "other");
  std::string message = (*a.err)["message"].get<std::string>();
  std::string prefix = "Inställningen kunde inte sparas (" + (config / "autostart").string() + ": ";
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_EQ(message.substr(message.size() - 2), ").");
  EXPECT_EQ(get(), false);
  EXPECT_TRUE(set(false).ok);  // nothing there to remove

  auto bad = h.call("set_autostart", {{"enabled", "true"}});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->get<std::string>().rfind("invalid args `enabled` for command `set_autostart`", 0),
            0u);
}

}  // namespace
}  // namespace ormel
