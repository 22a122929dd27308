/*
 * Runs a private Dovecot IMAP server for a test and changes its mail from outside the client. The
 * constructor checks the users, then writes the users file and a configuration built from the
 * template into a fresh temporary folder. start() copies the certificate, launches the master in
 * the foreground while holding the port lock, and polls both ports until they greet. stop() ends
 * it and waits until the ports refuse connections. In between, the helpers either call doveadm
 * against this configuration or write maildir files directly, and add_users() rewrites the same
 * users_ list that the running server rereads from disk.
 */
#include "support/dovecot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/line_client.h"
#include "support/test_message.h"
#include "support/temp_dir.h"

namespace ormel::test {

namespace fs = std::filesystem;

namespace {

// Owner of every made home, maildir folder and message file, and the uid and gid written into each
// line of the users file.
constexpr unsigned kMailUid = 65534;
constexpr unsigned kMailGid = 65534;

// @D@ becomes the instance folder and @SEP@ the separator. @PREFIX@ sits at the start of the Sent
// line, so its replacement either adds a whole "prefix = INBOX." line before that mailbox or
// disappears and leaves the line unchanged.
const char* const kConfigTemplate = R"(# Written by the test fixture.
base_dir = @D@/run
state_dir = @D@/state
log_path = @D@/dovecot.log
protocols = imap
listen = 127.0.0.1, ::1
ssl = required
ssl_cert = <@D@/server.pem
ssl_key = <@D@/server.key
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
auth_failure_delay = 0
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u @D@/users
}
userdb {
  driver = passwd-file
  args = username_format=%u @D@/users
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = @SEP@
@PREFIX@  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    port = 143
  }
  inet_listener imaps {
    port = 993
    ssl = yes
  }
}
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
)";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // Advances past the inserted text, so a replacement that contains the searched text is not
  // matched again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// The users file is colon-separated lines; names also end up in paths.
void check_field(const std::string& what, const std::string& v, const char* forbidden) {
  // Throws when the value is empty or contains any of the forbidden characters.
  if (v.empty() || v.find_first_of(forbidden) != std::string::npos)
    throw std::invalid_argument("Dovecot: bad " + what + " '" + v + "'");
}
void check_user(const std::string& name, const std::string& password) {
  // Colons would split a line of the users file; slashes, blanks and line breaks would break the
  // home path or the line.
  check_field("user name", name, ":/\r\n\t ");
  // Passing an empty value makes check_field throw, so "." and ".." are rejected as home folder
  // names.
  if (name == "." || name == "..") check_field("user name", "", "");
  // Passwords may contain slashes and spaces, but not a colon or a line break, which would corrupt
  // the file.
  check_field("password", password, ":\r\n");
}

void chown_path(const fs::path& p, unsigned uid, unsigned gid) {
  // A failed chown is ignored unless running as root, so unprivileged runs keep files owned by the
  // current user.
  if (::chown(p.c_str(), uid, gid) != 0 && ::geteuid() == 0)
    throw std::runtime_error("chown failed: " + p.string());
}

// mkdir -p that chowns what it makes.
void make_dirs_owned(const fs::path& p, unsigned uid, unsigned gid) {
  if (fs::exists(p)) return;
  // Recurses to the parent first, so each missing ancestor is created and chowned top-down;
  // folders that already exist are left untouched.
  make_dirs_owned(p.parent_path(), uid, gid);
  fs::create_directory(p);
  chown_path(p, uid, gid);
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Used only in error texts, so the -c configuration argument is left out.
std::string command_text(const std::vector<std::string>& args) {
  std::string s = "doveadm";
  for (auto& a : args) s += " " + a;
  return s;
}

}  // namespace

// Example: i = 1500 gives day 1, hour 1, minute 0, which is "Tue, 02 Jan 2024 01:00:00 +0000".
std::string seed_message(size_t i) {
  TestMessage m;
  m.from = "Seed Sender <seed@example.test>";
  m.to = "Alice <alice@example.test>";
  m.subject = "Message " + std::to_string(i);
  const long minutes = static_cast<long>(i);
  char date[64];
  // 2024-01-01 00:00 UTC plus i minutes, written out without the C library's locale.
  const long day = minutes / 1440, hh = (minutes / 60) % 24, mm = minutes % 60;
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Past 366 days the date wraps back to January 1; the weekday below uses the same wrapped day,
  // so the two stay consistent.
  long d = day % 366;  // stays within 2024 (a leap year)
  int month = 0;
  while (d >= kMonthDays[month]) d -= kMonthDays[month++];
  std::snprintf(date, sizeof date, "%s, %02ld %s 2024 %02ld:%02ld:00 +0000", kDays[(day % 366) % 7],
                d + 1, kMonths[month], hh, mm);
  m.date = date;
  m.message_id = "<seed-" + std::to_string(i) + "@example.test>";
  m.body = "This is seeded message " + std::to_string(i) + ".\n";
  return m.text();
}

void write_maildir_messages(const fs::path& folder, size_t count,
                            const std::function<std::string(size_t)>& message,
                            const std::string& flags, unsigned uid, unsigned gid) {
  for (const char* sub : {"cur", "new", "tmp"}) make_dirs_owned(folder / sub, uid, gid);
  // An empty function falls back to seed_message.
  const auto& make = message ? message : std::function<std::string(size_t)>(seed_message);
  const long pid = static_cast<long>(::getpid());
  // Seconds since 1970 for 2024-01-01; each message a minute later, in its name and mtime
  // (Dovecot's received date for maildir).
  constexpr long kBase = 1704067200;
  char name[160];
  for (size_t i = 0; i < count; ++i) {
    const std::string text = make(i);
    const long t = kBase + static_cast<long>(i) * 60;
    // Example: i = 0, 300 bytes and flags "S" give "1704067200.M0P<pid>.ormel,S=300:2,S". The
    // leading time has the same digit count for each message, so the names sort by index, and S=
    // carries the size.
    std::snprintf(name, sizeof name, "%ld.M%zuP%ld.ormel,S=%zu:2,%s", t, i, pid, text.size(),
                  flags.c_str());
    const fs::path p = folder / "cur" / name;
    // O_TRUNC lets a second seeding with the same name overwrite the file instead of failing.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + p.string());
    size_t off = 0;
    // Loops over short writes; a zero or negative return closes the descriptor and throws.
    while (off < text.size()) {
      ssize_t w = ::write(fd, text.data() + off, text.size() - off);
      if (w <= 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + p.string());
      }
      off += static_cast<size_t>(w);
    }
    // Only root may give the file away; a failure is ignored because the message is already
    // written.
    if (::geteuid() == 0) (void)::fchown(fd, uid, gid);
    // Access and modification times both set to t, which makes the mtime the message's received
    // date.
    timespec times[2] = {{t, 0}, {t, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
}

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)) {
  // The separator drives the @SEP@ template line and the name mapping in maildir().
  separator_ = options_.courier_namespace ? "." : "/";
  // Short on purpose: Dovecot's Unix sockets live under it. Open to the unprivileged login
  // and mail processes.
  dir_ = make_owned_temp_dir("odv-");
  fs::create_directories(dir_ / "mail");
  // Every user is validated before any file is written, so one bad name stops construction before
  // the users file exists.
  for (auto& u : options_.users) {
    check_user(u.name, u.password);
    users_.push_back(u);
  }
  // write_users() also creates each user's home, and write_config() needs dir_ for every path.
  write_users();
  write_config();
}

Dovecot::~Dovecot() {
  try {
    // A destructor must not throw, so any failure from stop() is swallowed and cleanup continues.
    stop();
  } catch (...) {
  }
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing.
  fs::remove_all(dir_, ec);
}

void Dovecot::write_config() {
  std::string text = kConfigTemplate;
  replace_all(text, "@SEP@", separator_);
  replace_all(text, "@PREFIX@", options_.courier_namespace ? "  prefix = INBOX.\n" : "");
  replace_all(text, "@D@", dir_.string());
  // An explicit capability string wins; lowercase_capabilities only applies when it is empty.
  if (!options_.imap_capability.empty())
    text += "imap_capability = " + options_.imap_capability + "\n";
  else if (options_.lowercase_capabilities)
    text += "imap_capability = IMAP4rev1 LITERAL+ SASL-IR NAMESPACE SPECIAL-USE move uidplus\n";
  // Extra configuration is appended after the template, so its settings come later in the file.
  text += options_.extra_config;
  if (!text.ends_with("\n")) text += "\n";
  write_file(conf(), text);
}

void Dovecot::write_users() {
  std::string text;
  // Each line reads name:{PLAIN}password:65534:65534::home:: and holds a plain-text password.
  for (auto& u : users_) {
    text += u.name + ":{PLAIN}" + u.password + ":" + std::to_string(kMailUid) + ":" +
            std::to_string(kMailGid) + "::" + home(u.name).string() + "::\n";
    make_home(u.name);
  }
  // Replaced in one step: the running server rereads the file when its time (in whole
  // seconds) or size changed, so each version gets a time of its own, also two written
  // within one second.
  static int64_t last_stamp = 0;
  last_stamp = std::max<int64_t>(::time(nullptr), last_stamp + 1);
  // Written to a side file and renamed into place, so the server never reads a half-written users
  // file.
  const fs::path tmp = dir_ / "users.tmp";
  write_file(tmp, text);
  const auto stamp = static_cast<time_t>(last_stamp);
  const timespec times[2] = {{stamp, 0}, {stamp, 0}};
  if (::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + tmp.string());
  fs::rename(tmp, dir_ / "users");
}

void Dovecot::make_home(const std::string& user) {
  make_dirs_owned(home(user), kMailUid, kMailGid);
}

namespace {

// Dovecot looks at the users file at most once a second and answers from the copy it read
// until then: a login right after a change could still meet the old password.
void wait_for_password(Dovecot& dovecot, const std::string& name, const std::string& password) {
  // Retries every 100 ms for up to 20 s. Only exit code 77 is retried; any other failure, or the
  // deadline, throws with doveadm's output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    ProcessResult r = dovecot.doveadm({"auth", "test", "-x", "service=imap", name, password});
    if (r.ok()) return;
    if (r.exit_code != 77 || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("Dovecot did not take the password of " + name + ": " + r.output +
                               r.errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

void Dovecot::add_user(const std::string& name, const std::string& password) {
  add_users({{name, password}});
}

void Dovecot::add_users(const std::vector<DovecotUser>& users) {
  // Nothing is written or waited for when the list is empty.
  if (users.empty()) return;
  for (const auto& added : users) {
    check_user(added.name, added.password);
    auto it = std::find_if(users_.begin(), users_.end(), [&](const DovecotUser& u) { return u.name == added.name; });
    // A known name only gets its password replaced; if a name appears twice in the input, the
    // later entry wins.
    if (it != users_.end()) it->password = added.password;
    else users_.push_back(added);
  }
  write_users();
  // Only the last user is polled, because one reread of the file makes every entry visible; no
  // wait happens while stopped.
  if (running()) wait_for_password(*this, users.back().name, users.back().password);
}

std::string Dovecot::folder(const std::string& name) const {
  // Example: "Archive" becomes "INBOX.Archive" in the Courier layout and stays "Archive"
  // otherwise.
  if (name == "INBOX" || !options_.courier_namespace) return name;
  return "INBOX." + name;
}

// Example with separator "/": "Archive/2024" maps to Maildir/.Archive.2024. In the Courier layout
// "INBOX.Sent" drops its prefix and maps to Maildir/.Sent. INBOX is the Maildir root itself.
fs::path Dovecot::maildir(const std::string& user, const std::string& mailbox) const {
  const fs::path root = home(user) / "Maildir";
  if (mailbox == "INBOX") return root;
  std::string name = mailbox;
  if (options_.courier_namespace && name.starts_with("INBOX.")) name = name.substr(6);
  // Maildir++ keeps the hierarchy in one level of folders named ".a.b".
  std::replace(name.begin(), name.end(), separator_[0], '.');
  return root / ("." + name);
}

void Dovecot::start() {
  if (running()) return;
  if (!in_test_netns())
    throw std::runtime_error("Dovecot needs scripts/in-test-env as root (ports 143/993)");
  use_private_netns();
  // The lock is held until stop() or a failed start releases it.
  ports_ = std::make_unique<PortLock>(std::vector<uint16_t>{kImapPort, kImapsPort});
  const CertKey cert = options_.cert.cert.empty() ? test_ca().server : options_.cert;
  // Overwriting lets restart() copy the certificate again.
  fs::copy_file(cert.cert, dir_ / "server.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(cert.key, dir_ / "server.key", fs::copy_options::overwrite_existing);
  ChildProcess::Options o;
  o.output_file = dir_ / "dovecot.out";
  // -F keeps the master in the foreground, so child_ tracks the master itself.
  child_.start({"dovecot", "-F", "-c", conf().string()}, o);
  try {
    wait_until_ready();
  } catch (...) {
    child_.stop();
    ports_.reset();
    throw;
  }
}

void Dovecot::wait_until_ready() {
  using Clock = std::chrono::steady_clock;
  // Polls in rounds for up to 30 s. Each round checks 993 with TLS, then 143, and waits 50 ms
  // after a failed round.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string last_error;
  while (Clock::now() < deadline) {
    if (!child_.running())
      throw std::runtime_error("Dovecot exited at start:\n" + log());
    // A greeting on each port; the first ones may say the auth process is not up yet.
    bool ready = true;
    for (uint16_t port : {kImapsPort, kImapPort}) {
      LineClient c;
      std::string line;
      bool greeted = c.connect("127.0.0.1", port, 1000) &&
                     (port != kImapsPort || c.start_tls({}, "127.0.0.1"));
      // Reads lines with a 2 s timeout each until an OK greeting appears that does not report
      // waiting for authentication.
      while (greeted && c.read_line(line, 2000)) {
        if (line.starts_with("* OK") && line.find("Waiting for authentication") == std::string::npos)
          break;
      }
      // Checked again because the loop also ends on a timeout or a closed connection, and line may
      // then still hold an earlier greeting.
      greeted = greeted && line.starts_with("* OK") &&
                line.find("Waiting for authentication") == std::string::npos;
      if (!greeted) {
        last_error = "port " + std::to_string(port) + ": " + c.error();
        ready = false;
        break;
      }
      // Ends the session cleanly before the next port is tried.
      c.send_line("a LOGOUT");
    }
    if (ready) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("Dovecot did not greet (" + last_error + "):\n" + log());
}

namespace {

// True when the master's only child left is its log process: every service is gone and the
// master merely lingers (about a second) for late log lines.
bool only_log_process_left(pid_t master) {
  const std::string self = std::to_string(master);
  // The children file of the master's main thread lists the pids it forked; the check succeeds
  // only with exactly one pid whose comm is "log".
  std::istringstream children(read_file("/proc/" + self + "/task/" + self + "/children"));
  std::vector<std::string> pids;
  for (std::string p; children >> p;) pids.push_back(p);
  if (pids.size() != 1) return false;
  std::string comm = read_file("/proc/" + pids[0] + "/comm");
  return comm == "log\n";
}

}  // namespace

void Dovecot::stop() {
  if (child_.pid() > 0) {
    const pid_t master = child_.pid();
    ::kill(master, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (child_.running() && std::chrono::steady_clock::now() < deadline) {
      if (only_log_process_left(master)) {
        ::kill(master, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Forces and reaps the master if it is still alive after the loop.
    child_.stop(SIGKILL, 5000);
    wait_until_closed();
  }
  // Released even when no server was started.
  ports_.reset();
}

void Dovecot::wait_until_closed() {
  // The master is gone; its children may still hold the listening sockets for a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Tries every host and port with a 500 ms timeout each and returns once none accepts. After 10 s
  // it gives up without throwing.
  while (std::chrono::steady_clock::now() < deadline) {
    bool open = false;
    for (const char* host : {"127.0.0.1", "::1"})
      for (uint16_t port : {kImapPort, kImapsPort}) {
        LineClient c;
        if (c.connect(host, port, 500)) open = true;
      }
    if (!open) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Dovecot::restart() {
  // The folder is kept, so configuration, users and mail survive the restart.
  stop();
  start();
}

bool Dovecot::running() { return child_.running(); }

std::string Dovecot::log() const {
  // dovecot.out holds the child's captured output and dovecot.log the log_path file; they are
  // joined in that order.
  return read_file(dir_ / "dovecot.out") + read_file(dir_ / "dovecot.log");
}

ProcessResult Dovecot::doveadm(const std::vector<std::string>& args, const std::string& input) {
  // -c points doveadm at this instance rather than a system-wide configuration.
  std::vector<std::string> argv{"doveadm", "-c", conf().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, input);
}

std::string Dovecot::doveadm_ok(const std::vector<std::string>& args, const std::string& input) {
  ProcessResult r = doveadm(args, input);
  if (!r.ok())
    throw std::runtime_error(command_text(args) + " failed (exit " + std::to_string(r.exit_code) +
                             "): " + r.output + r.errors);
  return r.output;
}

void Dovecot::save(const std::string& user, const std::string& mailbox, const std::string& message) {
  doveadm_ok({"save", "-u", user, "-m", mailbox}, message);
}

void Dovecot::create_mailbox(const std::string& user, const std::string& mailbox) {
  doveadm_ok({"mailbox", "create", "-u", user, mailbox});
}

void Dovecot::flags_add(const std::string& user, const std::string& mailbox, uint32_t uid,
                        const std::string& flags) {
  doveadm_ok({"flags", "add", "-u", user, flags, "mailbox", mailbox, "uid", std::to_string(uid)});
}

void Dovecot::flags_remove(const std::string& user, const std::string& mailbox, uint32_t uid,
                           const std::string& flags) {
  doveadm_ok(
      {"flags", "remove", "-u", user, flags, "mailbox", mailbox, "uid", std::to_string(uid)});
}

void Dovecot::expunge(const std::string& user, const std::string& mailbox, uint32_t uid) {
  doveadm_ok({"expunge", "-u", user, "mailbox", mailbox, "uid", std::to_string(uid)});
}

void Dovecot::set_uid_validity(const std::string& user, const std::string& mailbox,
                               uint32_t validity) {
  doveadm_ok({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(validity), mailbox});
}

uint32_t Dovecot::uid_validity(const std::string& user, const std::string& mailbox) {
  const std::string out = doveadm_ok({"mailbox", "status", "-u", user, "uidvalidity", mailbox});
  const auto pos = out.rfind("uidvalidity=");
  if (pos == std::string::npos) throw std::runtime_error("no uidvalidity in: " + out);
  // Parses the digits after the last "uidvalidity=": "uidvalidity=1700000000" gives 1700000000.
  return static_cast<uint32_t>(std::stoul(out.substr(pos + 12)));
}

bool Dovecot::kick(const std::string& user) {
  ProcessResult r = doveadm({"kick", user});
  if (r.ok()) {
    // The kick is only a signal to the user's imap processes: wait until they are gone, so
    // the next command of a test really meets a closed connection.
    for (int i = 0; i < 100; ++i) {
      ProcessResult who = doveadm({"who", "-1", user});
      if (who.output.find(user) == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // That text means there were no sessions; any other failure throws.
  if ((r.output + r.errors).find("no users kicked") != std::string::npos) return false;
  throw std::runtime_error("doveadm kick " + user + " failed: " + r.output + r.errors);
}

std::string Dovecot::fetch(const std::string& user, const std::string& fields,
                           const std::string& mailbox, const std::string& search) {
  std::vector<std::string> args{"fetch", "-u", user, fields, "mailbox", mailbox};
  // Each search word becomes its own argument, so "uid 3:5" is passed as "uid" and "3:5".
  for (auto& w : split_words(search)) args.push_back(w);
  return doveadm_ok(args);
}

std::vector<uint32_t> Dovecot::uids(const std::string& user, const std::string& mailbox) {
  std::vector<uint32_t> out;
  std::istringstream in(fetch(user, "uid", mailbox));
  std::string line;
  while (std::getline(in, line)) {
    const auto pos = line.find("uid: ");
    // Only lines with "uid: " count; the UIDs are sorted because the fetch order is not relied on.
    if (pos != std::string::npos) out.push_back(static_cast<uint32_t>(std::stoul(line.substr(pos + 5))));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Dovecot::seed_maildir(const std::string& user, const std::string& mailbox, size_t count,
                           const std::function<std::string(size_t)>& message,
                           const std::string& flags) {
  const fs::path folder = maildir(user, mailbox);
  if (!fs::exists(folder / "cur")) {
    // While the server runs, a new mailbox is created through doveadm so the server knows of it.
    // write_maildir_messages() then adds cur/new/tmp if they are missing.
    if (mailbox != "INBOX" && running()) {
      create_mailbox(user, mailbox);
    } else {
      // Offline path: the Maildir root always gets cur/new/tmp, and a subfolder additionally gets
      // its own folder and an empty maildirfolder file, all owned by the mail uid.
      make_dirs_owned(home(user) / "Maildir", kMailUid, kMailGid);
      for (const char* sub : {"cur", "new", "tmp"})
        make_dirs_owned(home(user) / "Maildir" / sub, kMailUid, kMailGid);
      if (mailbox != "INBOX") {
        make_dirs_owned(folder, kMailUid, kMailGid);
        write_file(folder / "maildirfolder", "");
        chown_path(folder / "maildirfolder", kMailUid, kMailGid);
      }
    }
  }
  write_maildir_messages(folder, count, message, flags, kMailUid, kMailGid);
}

}  // namespace ormel::test
