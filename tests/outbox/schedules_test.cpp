// Random fault schedules against the real outbox. Each schedule, drawn from a seed, runs the
// program's back end (setup_app and the outbox worker, in a process of its own, started again
// after each kill) against an SMTP server whose connections fail from a table of faults
// (silence, a close or a broken line after the message's end, a stall or a trickle in the
// middle of it, 4xx and 5xx answers, refused logins and connections) and a real Dovecot behind a
// proxy whose APPENDs fail from another (NO with and without codes, TRYCREATE, connections
// dropped before and after the copy is stored, the server unreachable). Two accounts, a few
// mails, some with files of megabytes; the process killed at random moments and at the worst
// ones (the message's end read by the server, its answer written, the copy's APPEND seen and
// stored), or quit; the clock jumping days on; the disk refusing to record a mark for a while;
// the user taking mails back and deciding on those in doubt. Then the servers work again, and
// the schedule checks that:
//  - no mail was delivered twice, unless the user sent a mail in doubt again;
//  - every mail was delivered, or is still shown to the user (in error or waiting for a new
//    password), or the user took it back or said it arrived;
//  - each delivered mail has its copy in Sent once, or the user was told once that it has none,
//    and only after the server itself refused it;
//  - no row is left in a state that nothing takes;
//  - the program never died by itself.
// A failing schedule prints its seed and what happened; ORMEL_OUTBOX_SEED=N with
// ORMEL_OUTBOX_SCHEDULES=1 runs it again (the moments of the kills, and so the paths taken,
// follow the machine's timing). ORMEL_OUTBOX_SCHEDULES=N runs more.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/passwords.h"
#include "app/setup.h"
#include "mime/headers.h"
#include "outbox/flush.h"
#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "state/app_state.h"
#include "store/outbox.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/fault_imap_proxy.h"
#include "support/fault_smtp_server.h"
#include "support/process.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "util/json.h"

namespace ormel {
namespace schedules_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const LIFE_VARIABLE = "ORMEL_OUTBOX_LIFE";
const std::string PASSWORD = "pw";

// ---- the clock both processes share ----

// Milliseconds of the program's clock in a file both processes map. The program's waits run it
// on a hundred times faster than real time, and the test jumps it on.
class SharedClock final : public ormel::Clock {
 public:
  explicit SharedClock(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(int64_t)) != 0) throw std::runtime_error("clock file");
    void* p = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("clock map");
    ms_ = static_cast<std::atomic<int64_t>*>(p);
  }
  int64_t now() const override { return ms_->load() / 1000; }
  void sleep_ms(int64_t ms) override {
    if (ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 10));
    ms_->fetch_add(ms);
  }
  void set_seconds(int64_t s) { ms_->store(s * 1000); }
  void advance_seconds(int64_t s) { ms_->fetch_add(s * 1000); }

 private:
  std::atomic<int64_t>* ms_ = nullptr;
};

// Events as JSON lines appended to a file, one write each.
class FileEventSink final : public EventSink {
 public:
  explicit FileEventSink(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  void emit(const std::string& name, const std::string& payload_json) override {
    const std::string line = "{\"event\":" + dump_compact(Json(name)) + ",\"payload\":" + payload_json + "}\n";
    (void)!::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
};

// ---- one life of the program: a child process ----

Account account_of(const std::string& user, uint16_t imap_port) {
  Account a = test::imap_account(user + "@example.test", "127.0.0.1", imap_port, user);
  a.name = user;
  a.smtp_host = "127.0.0.1";
  a.smtp_port = 465;
  return a;
}

SmtpBounds bounds_from(const Json& j) {
  SmtpBounds b;
  b.timeout = std::chrono::seconds(j["timeout"].get<int64_t>());
  b.deadline = std::chrono::seconds(j["deadline"].get<int64_t>());
  b.data_stall = std::chrono::seconds(j["stall"].get<int64_t>());
  b.data_floor_per_second = j["floor"].get<size_t>();
  b.final_reply = std::chrono::seconds(j["final"].get<int64_t>());
  b.quit_timeout = std::chrono::milliseconds(300);
  return b;
}

// The program as it starts (setup_app: the store prepared, the rows a killed process left
// settled) with the outbox worker, until it is killed; SIGTERM is the exit, with the flush and
// the wait for an answer to a message's end as the window's quit has them (shortened).
[[noreturn]] void run_life(const char* spec_file) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::ifstream in(spec_file);
  const Json spec = Json::parse(in);
  const std::filesystem::path dir = spec["dir"].get<std::string>();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // every thread started below inherits it

  auto credentials = std::make_shared<MemoryCredentialStore>();
  std::vector<Account> accounts;
  for (const Json& a : spec["accounts"]) {
    accounts.push_back(account_of(a["user"].get<std::string>(), a["imap_port"].get<uint16_t>()));
    (void)credentials->store(APP_IDENTIFIER, accounts.back().id, PASSWORD);
  }
  ShellServices services;
  services.data_dir = dir / "data";
  services.events = std::make_shared<FileEventSink>(dir / "events.jsonl");
  services.credentials = credentials;
  services.clock = std::make_shared<SharedClock>(dir / "clock");
  services.start_workers = false;
  auto setup = setup_app(services);
  if (!setup || !setup->state) {
    std::fprintf(stderr, "setup failed\n");
    _exit(3);
  }
  std::shared_ptr<AppState> state = setup->state;
  {
    std::unique_lock lock(state->accounts_mutex);
    state->accounts = accounts;
  }
  outbox_memory(*state).smtp_bounds = bounds_from(spec["bounds"]);
  std::thread(run_outbox_worker, state).detach();
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&term, &sig);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([state, done] {
    flush_queues_thread(state);
    done->store(true);
  }).detach();
  const auto start = Clock::now();
  while (!done->load() && Clock::now() - start < 1s) std::this_thread::sleep_for(10ms);
  while (!done->load() && outbox_awaits_reply(*state) && Clock::now() - start < 2s)
    std::this_thread::sleep_for(10ms);
  _exit(0);
}

// ---- the schedule ----

struct Mail {
  std::string user;
  std::string subject;
  size_t file = 0;  // index of the attached file, 0 none
  int64_t id = 0;   // its outbox row
  std::string message_id;
  bool sent = false;        // handed to send_email
  bool taken_back = false;  // cancel_send gave it back
  bool said_arrived = false;
  int sent_again = 0;  // "send again anyway" on it in doubt
  int read_unfiled = 0;  // its row without a copy in Sent, read by the user
};

// What the whole test shares: the servers and the files that are attached.
struct World {
  test::TempDir root;
  std::unique_ptr<test::Dovecot> dovecot;
  std::unique_ptr<test::TrustTestCa> trust;
  std::unique_ptr<test::FaultSmtpServer> smtp;
  std::unique_ptr<test::FaultImapProxy> proxy;
  std::vector<std::filesystem::path> files;  // [0] unused
};

class Schedule {
 public:
  Schedule(World& world, uint64_t seed) : w_(world), seed_(seed), rng_(seed) {
    dir_ = w_.root / ("s" + std::to_string(seed));
    std::filesystem::create_directories(dir_ / "data");
    users_ = users_of(seed);
    clock_ = std::make_unique<SharedClock>(dir_ / "clock");
    clock_->set_seconds(1'800'000'000);
  }
  ~Schedule() { stop_child(SIGKILL); }

  // The two accounts' login names.
  static std::vector<std::string> users_of(uint64_t seed) {
    return {"a" + std::to_string(seed), "b" + std::to_string(seed)};
  }

  // Runs the schedule; empty when every check held, else what broke.
  std::string run();

 private:
  template <class T>
  T pick(std::initializer_list<std::pair<T, int>> weighted) {
    int total = 0;
    for (const auto& [v, wgt] : weighted) total += wgt;
    int r = std::uniform_int_distribution<int>(0, total - 1)(rng_);
    for (const auto& [v, wgt] : weighted) {
      if (r < wgt) return v;
      r -= wgt;
    }
    return weighted.begin()->first;
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  void note(const std::string& what) {
    log_ << "  " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_).count()
         << " ms: " << what << "\n";
  }

  void start_child(bool healing);
  // Ends the child with `sig`; whether it was still alive (a child that ended by itself died).
  bool stop_child(int sig);
  AppState& app();  // the user's side: the page's commands on the same store
  std::vector<probe::StoredOutboxRow> rows();
  // Lets the program work until nothing is due or under way; with `pass_time` the clock jumps
  // to the next row that waits. False when that did not come within `budget`.
  bool run_until_quiet(bool pass_time, std::chrono::milliseconds budget);
  void send_next_mail();
  void user_acts();
  void user_decides();
  std::string check();

  World& w_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  std::filesystem::path dir_;
  std::vector<std::string> users_;
  std::unique_ptr<SharedClock> clock_;
  std::unique_ptr<test::ChildProcess> child_;
  std::atomic<pid_t> child_pid_{-1};
  std::atomic<bool> killed_by_hook_{false};
  std::shared_ptr<AppState> app_;
  std::vector<Mail> mails_;
  std::vector<test::AppendFault> append_faults_;
  std::ostringstream log_;
  bool disk_full_ = false;
  Clock::time_point began_ = Clock::now();
};

AppState& Schedule::app() {
  if (!app_) {
    auto db = Database::open((dir_ / "data" / "ormel.db").string());
    if (!db) throw std::runtime_error(db.error().message);
    app_ = std::make_shared<AppState>(std::move(*db));
    app_->events = std::make_shared<NullEventSink>();
    app_->clock = std::make_shared<SharedClock>(dir_ / "clock");
    app_->credentials = std::make_shared<MemoryCredentialStore>();
    for (const auto& u : users_) app_->accounts.push_back(account_of(u, w_.proxy->port()));
  }
  return *app_;
}

std::vector<probe::StoredOutboxRow> Schedule::rows() { return probe::outbox_rows(app()); }

void Schedule::start_child(bool healing) {
  Json spec = Json::object();
  spec["dir"] = dir_.string();
  spec["accounts"] = Json::array();
  for (const auto& u : users_) spec["accounts"].push_back({{"user", u}, {"imap_port", w_.proxy->port()}});
  // Short bounds while faults are about, so that a silent server costs little; the program's
  // own kind once the servers work again, for a busy machine.
  spec["bounds"] = healing ? Json{{"timeout", 30}, {"deadline", 60}, {"stall", 30}, {"floor", 1024}, {"final", 30}}
                           : Json{{"timeout", 5}, {"deadline", 10}, {"stall", 1}, {"floor", 64 << 10}, {"final", 1}};
  const auto spec_file = dir_ / "life.json";
  std::ofstream(spec_file) << dump_compact(spec);
  ::setenv(LIFE_VARIABLE, spec_file.c_str(), 1);
  child_ = std::make_unique<test::ChildProcess>();
  child_->start({"/proc/self/exe", "--gtest_filter=OutboxSchedules.RandomFaultSchedulesKeepEveryMailAndItsCopy"},
                {.capture_stdout = true});
  ::unsetenv(LIFE_VARIABLE);
  // Past gtest's own lines.
  std::string line;
  while (line != "ready") {
    if (!child_->read_line(line, 60000)) throw std::runtime_error("the program did not start");
  }
  killed_by_hook_ = false;
  child_pid_ = child_->pid();
}

bool Schedule::stop_child(int sig) {
  if (!child_) return true;
  const bool alive = killed_by_hook_ || child_->running();
  child_pid_ = -1;
  child_->stop(sig, 15000);
  child_.reset();
  return alive;
}

bool Schedule::run_until_quiet(bool pass_time, std::chrono::milliseconds budget) {
  const auto until = Clock::now() + budget;
  while (Clock::now() < until) {
    if (child_pid_ < 0 || !child_ || !child_->running()) return true;  // killed meanwhile
    const int64_t now = clock_->now();
    bool busy = false;
    int64_t next = NEVER;
    for (const auto& r : rows()) {
      if (r.status == "sending" || r.status == "delivering") busy = true;
      if (r.status == "queued" || r.status == "waiting" || r.status == "sent") {
        if (r.send_after <= now) busy = true;
        else next = std::min(next, r.send_after);
      }
    }
    if (!busy) {
      if (!pass_time || next == NEVER) return true;
      clock_->advance_seconds(next - now);
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void Schedule::send_next_mail() {
  for (Mail& m : mails_) {
    if (m.sent) continue;
    Compose c;
    c.account = m.user + "@example.test";
    c.to = "Mottagare <mottagare@example.test>";
    c.subject = m.subject;
    c.body = "Hej!\n";
    if (m.file) c.attachments = {w_.files[m.file].string()};
    auto id = send_email(app(), c);
    if (!id) throw std::runtime_error("send_email: " + id.error().message);
    m.id = *id;
    m.sent = true;
    std::lock_guard lock(app().db_mutex);
    m.message_id = message_id_of(outbox_raw(app().db, m.id).value().value());
    note("send " + m.subject + " (row " + std::to_string(m.id) + ")");
    return;
  }
}

// The user takes back a mail not yet gone, now and then.
void Schedule::user_acts() {
  for (Mail& m : mails_) {
    if (!m.sent || m.taken_back || !chance(0.15)) continue;
    auto back = cancel_send(app(), m.id);
    if (back && *back) {
      m.taken_back = true;
      note("user takes back " + m.subject);
    }
  }
}

// Each mail in doubt: sent again anyway, or said to have arrived; each failed one tried again.
void Schedule::user_decides() {
  for (const auto& r : rows()) {
    Mail* m = nullptr;
    for (Mail& x : mails_)
      if (x.id == r.id) m = &x;
    if (!m) continue;
    if (r.status == "unsure") {
      if (chance(0.5)) {
        ASSERT_TRUE(retry_send(app(), r.id).ok());
        ++m->sent_again;
        note("user sends " + m->subject + " again anyway");
      } else {
        ASSERT_TRUE(mark_sent(app(), r.id).ok());
        m->said_arrived = true;
        note("user says " + m->subject + " arrived");
      }
    } else if (r.status == "error") {
      ASSERT_TRUE(retry_send(app(), r.id).ok());
      note("user tries " + m->subject + " again");
    } else if (r.status == "unfiled") {
      ASSERT_TRUE(mark_sent(app(), r.id).ok());
      ++m->read_unfiled;
      note("user reads that " + m->subject + " has no copy in Sent");
    }
  }
}

std::string Schedule::run() {
  using test::AppendFault;
  using test::SmtpFault;
  log_ << "seed " << seed_ << ":\n";
  const int mail_count = between(2, 5);
  for (int i = 0; i < mail_count; ++i) {
    Mail m;
    m.user = users_[between(0, 1)];
    m.subject = "Brev " + std::to_string(i + 1) + " (" + std::to_string(seed_) + ")";
    m.file = chance(0.3) ? static_cast<size_t>(between(1, static_cast<int>(w_.files.size()) - 1)) : 0;
    mails_.push_back(m);
  }
  // What the servers' next connections and APPENDs meet.
  test::FaultSmtpServer& smtp = *w_.smtp;
  smtp.clear_faults();
  smtp.reset_records();
  std::vector<SmtpFault> smtp_faults;
  for (int i = between(0, 8); i > 0; --i) {
    smtp_faults.push_back(pick<SmtpFault>({{SmtpFault::None, 6},
                                           {SmtpFault::RefuseConnection, 2},
                                           {SmtpFault::AuthRefused, 1},
                                           {SmtpFault::DeferAtMail, 2},
                                           {SmtpFault::DeferAfterEnd, 2},
                                           {SmtpFault::RejectAfterEnd, 1},
                                           {SmtpFault::SilentAfterEnd, 3},
                                           {SmtpFault::CloseAfterEnd, 3},
                                           {SmtpFault::BrokenReplyAfterEnd, 3},
                                           {SmtpFault::StallInData, 2},
                                           {SmtpFault::TrickleInData, 2},
                                           {SmtpFault::CloseInData, 2}}));
    log_ << "  smtp fault " << test::smtp_fault_name(smtp_faults.back()) << "\n";
  }
  smtp.add_faults(smtp_faults);
  for (int i = between(0, 6); i > 0; --i) {
    append_faults_.push_back(pick<AppendFault>({{AppendFault::None, 5},
                                                {AppendFault::RefuseLimit, 2},
                                                {AppendFault::RefuseOverQuota, 1},
                                                {AppendFault::RefuseServerBug, 1},
                                                {AppendFault::RefuseNoCode, 3},
                                                {AppendFault::RefuseForGood, 1},
                                                {AppendFault::TryCreate, 2},
                                                {AppendFault::DropAtAppend, 2},
                                                {AppendFault::DropAfterStored, 3}}));
    log_ << "  append fault " << test::append_fault_name(append_faults_.back()) << "\n";
  }
  w_.proxy->clear_faults();
  w_.proxy->add_faults(append_faults_);
  w_.proxy->set_unreachable(false);

  enum class End { KillNow, KillAtEnd, KillAtAccepted, KillAtAppendSeen, KillAtAppendStored, Quit };
  const int lives = between(1, 4);
  for (int life = 0; life < lives; ++life) {
    if (life > 0 && chance(0.4)) {
      const int days = between(1, 4);
      clock_->advance_seconds(days * 24 * 3600);
      note("the computer off for " + std::to_string(days) + " days");
    }
    const bool unreachable = chance(0.2);
    w_.proxy->set_unreachable(unreachable);
    if (unreachable) note("the IMAP server cannot be reached");
    const char* refused_status = pick<const char*>({{nullptr, 10}, {"sent", 1}, {"delivering", 1}});
    const End end = pick<End>({{End::KillNow, 4},
                               {End::KillAtEnd, 3},
                               {End::KillAtAccepted, 2},
                               {End::KillAtAppendSeen, 2},
                               {End::KillAtAppendStored, 2},
                               {End::Quit, 3}});
    start_child(false);
    note("start");
    if (refused_status) {
      probe::refuse_outbox_status(app(), refused_status);
      disk_full_ = true;
      note(std::string("the disk refuses the mark '") + refused_status + "'");
    }
    // The worst moments, taken on the servers' own threads.
    auto kill_child = [this] {
      const pid_t pid = child_pid_.load();
      if (pid > 0 && !killed_by_hook_.exchange(true)) ::kill(pid, SIGKILL);
    };
    if (end == End::KillAtEnd || end == End::KillAtAccepted) {
      const auto point = end == End::KillAtEnd ? test::SmtpPoint::EndReceived : test::SmtpPoint::Accepted;
      smtp.set_hook([point, kill_child](test::SmtpPoint p, const std::string&) {
        if (p == point) kill_child();
      });
    } else if (end == End::KillAtAppendSeen || end == End::KillAtAppendStored) {
      const auto point = end == End::KillAtAppendSeen ? test::ImapPoint::AppendSeen : test::ImapPoint::AppendStored;
      w_.proxy->set_hook([point, kill_child](test::ImapPoint p, const std::string&) {
        if (p == point) kill_child();
      });
    }
    // A life's work: mails sent, time passing, the user acting, the IMAP server coming back.
    const bool last = life + 1 == lives;
    for (int action = between(1, 5); action > 0 && !killed_by_hook_; --action) {
      switch (between(0, 5)) {
        case 0:
        case 1:
          send_next_mail();
          break;
        case 2: {
          const int seconds = pick<int>({{2, 2}, {20, 2}, {300, 1}, {3600, 1}});
          clock_->advance_seconds(seconds);
          note("time passes: " + std::to_string(seconds) + " s");
          break;
        }
        case 3:
          user_acts();
          break;
        case 4:
          if (unreachable && chance(0.5)) {
            w_.proxy->set_unreachable(false);
            note("the IMAP server is back");
          }
          if (disk_full_ && chance(0.5)) {
            probe::lift_disk_full(app());
            disk_full_ = false;
            note("the disk takes marks again");
          }
          break;
        default:
          if (!run_until_quiet(chance(0.5), 1500ms)) note("still busy");
          break;
      }
    }
    if (last) {
      while (std::any_of(mails_.begin(), mails_.end(), [](const Mail& m) { return !m.sent; }))
        send_next_mail();
    }
    if (end != End::KillNow && end != End::Quit) {
      // Until the moment comes, or the work is done.
      (void)run_until_quiet(true, 3000ms);
    } else if (chance(0.5)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 300)));
    }
    bool alive;
    if (end == End::Quit && !killed_by_hook_) {
      note("quit");
      alive = stop_child(SIGTERM);
    } else {
      note(killed_by_hook_ ? "killed at its moment" : "killed");
      alive = stop_child(SIGKILL);
    }
    smtp.set_hook(nullptr);
    w_.proxy->set_hook(nullptr);
    if (!alive) return "the program ended by itself\n" + log_.str();
    if (disk_full_) {
      probe::lift_disk_full(app());
      disk_full_ = false;
    }
  }

  // The servers work again; the user settles what is in doubt or failed.
  smtp.clear_faults();
  w_.proxy->clear_faults();
  w_.proxy->set_unreachable(false);
  start_child(true);
  note("start, every server working");
  for (int round = 0; round < 6; ++round) {
    if (!run_until_quiet(true, 60s)) {
      stop_child(SIGKILL);
      return "rows stuck\n" + log_.str();
    }
    bool open = false;
    for (const auto& r : rows()) open |= r.status == "unsure" || r.status == "error" || r.status == "unfiled";
    if (!open) break;
    user_decides();
  }
  if (!stop_child(SIGKILL)) return "the program ended by itself\n" + log_.str();
  note("checked");
  const std::string broken = check();
  if (std::getenv("ORMEL_OUTBOX_VERBOSE")) std::printf("%s", log_.str().c_str());
  return broken.empty() ? broken : broken + log_.str();
}

// The copies in the Sent folder of `user`, by Message-ID.
std::map<std::string, int> copies_in_sent(test::Dovecot& dovecot, const std::string& user) {
  std::map<std::string, int> copies;
  const auto sent = dovecot.maildir(user, "Sent");
  for (const char* sub : {"cur", "new"}) {
    if (!std::filesystem::exists(sent / sub)) continue;
    for (const auto& e : std::filesystem::directory_iterator(sent / sub)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      ++copies[message_id_of(text)];
    }
  }
  return copies;
}

std::string Schedule::check() {
  std::ostringstream broken;
  std::map<std::string, int> delivered;
  for (const auto& m : w_.smtp->messages())
    if (m.kept) ++delivered[message_id_of(m.data)];
  std::map<std::string, int> copies;
  for (const auto& u : users_)
    for (const auto& [id, n] : copies_in_sent(*w_.dovecot, u)) copies[id] += n;
  std::map<int64_t, int> noticed;  // the page's notices of a missing copy
  {
    std::ifstream in(dir_ / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      const Json e = Json::parse(line, nullptr, false);
      if (!e.is_discarded() && e["event"] == "sent-copy-failed") ++noticed[e["payload"]["id"].get<int64_t>()];
    }
  }
  // The refusals of the copy the server gave: for good, or three without a code (a TRYCREATE
  // again after the folder was made counts as one).
  const size_t taken = append_faults_.size() - w_.proxy->faults_left();
  int for_good = 0, uncoded = 0, try_create = 0;
  for (size_t i = 0; i < taken; ++i) {
    for_good += append_faults_[i] == test::AppendFault::RefuseForGood;
    uncoded += append_faults_[i] == test::AppendFault::RefuseNoCode;
    try_create += append_faults_[i] == test::AppendFault::TryCreate;
  }
  uncoded += try_create / 2;
  int told_in_all = 0;
  std::map<int64_t, std::string> left;
  for (const auto& r : rows()) left[r.id] = r.status;
  for (const Mail& m : mails_) {
    const std::string& who = m.subject;
    const int d = delivered[m.message_id];
    const int c = copies[m.message_id];
    const auto row = left.find(m.id);
    if (d > 1 + m.sent_again) broken << who << ": delivered " << d << " times\n";
    if (row != left.end()) {
      if (row->second != "error" && row->second != "password")
        broken << who << ": left '" << row->second << "', which nothing takes\n";
      if (c > 0) broken << who << ": a copy in Sent while the row is '" << row->second << "'\n";
    } else if (m.taken_back) {
      if (d > 0 || c > 0) broken << who << ": taken back, but delivered " << d << " and " << c << " copies\n";
    } else {
      // Told: the row said it until the user read it.
      const int told = m.read_unfiled;
      if (d == 0 && !m.said_arrived) broken << who << ": gone without being delivered\n";
      told_in_all += told;
      if (told > 1 || noticed[m.id] > 1)
        broken << who << ": the missing copy told " << told << " times, noticed " << noticed[m.id] << "\n";
      if (noticed[m.id] > told) broken << who << ": a notice of a missing copy without its row\n";
      if (c > 1) broken << who << ": " << c << " copies in Sent\n";
      if (c == 0 && told == 0) broken << who << ": no copy in Sent and nothing told\n";
      if (c == 1 && told > 0) broken << who << ": told of a missing copy that is there\n";
    }
  }
  if (told_in_all > for_good + uncoded / 3)
    broken << told_in_all << " missing copies told, but the server refused only " << for_good
           << " for good and " << uncoded << " without a code\n";
  return broken.str();
}

TEST(OutboxSchedules, RandomFaultSchedulesKeepEveryMailAndItsCopy) {
  if (const char* life = std::getenv(LIFE_VARIABLE)) run_life(life);
  ORMEL_REQUIRE_TEST_NETNS();
  test::BlockSigpipe no_sigpipe;
  const uint64_t first = std::getenv("ORMEL_OUTBOX_SEED") ? std::stoull(std::getenv("ORMEL_OUTBOX_SEED")) : 1;
  // About two minutes here; the sanitizers make every step slower.
#ifndef ORMEL_ASAN
  const int default_count = 120;
#else
  const int default_count = 30;
#endif
  const int count = std::getenv("ORMEL_OUTBOX_SCHEDULES") ? std::stoi(std::getenv("ORMEL_OUTBOX_SCHEDULES"))
                                                          : default_count;

  World world;
  world.dovecot = std::make_unique<test::Dovecot>();
  test::FaultSmtpServerOptions smtp_options;
  smtp_options.port = 465;
  smtp_options.users.clear();
  for (uint64_t seed = first; seed < first + static_cast<uint64_t>(count); ++seed) {
    for (const auto& u : Schedule::users_of(seed)) {
      world.dovecot->add_user(u, PASSWORD);
      smtp_options.users.push_back({u, PASSWORD});
    }
  }
  world.dovecot->start();
  world.trust = std::make_unique<test::TrustTestCa>();
  // A trickle of about 20 KB a second, below the floor the schedules' sends are given.
  smtp_options.trickle_bytes = 2048;
  smtp_options.trickle_interval_ms = 100;
  smtp_options.idle_timeout_ms = 20000;
  world.smtp = std::make_unique<test::FaultSmtpServer>(smtp_options);
  world.proxy = std::make_unique<test::FaultImapProxy>();
  world.files.emplace_back();
  {
    std::mt19937 random(3);
    for (size_t mb : {1, 2, 3}) {
      world.files.push_back(world.root / ("bilaga-" + std::to_string(mb) + ".bin"));
      std::string bytes(mb << 20, '\0');
      for (char& ch : bytes) ch = static_cast<char>(random());
      std::ofstream(world.files.back(), std::ios::binary) << bytes;
    }
  }
  int failed = 0;
  const auto started = Clock::now();
  for (uint64_t seed = first; seed < first + static_cast<uint64_t>(count); ++seed) {
    std::string broken;
    {
      Schedule schedule(world, seed);
      broken = schedule.run();
    }
    if ((seed - first + 1) % 100 == 0) {
      std::printf("%llu schedules run\n", static_cast<unsigned long long>(seed - first + 1));
      std::fflush(stdout);
    }
    if (!broken.empty()) {
      ++failed;
      ADD_FAILURE() << "schedule " << seed << " broke (run it again with ORMEL_OUTBOX_SEED=" << seed
                    << " ORMEL_OUTBOX_SCHEDULES=1):\n" << broken;
      if (failed >= 3) break;
    }
  }
  RecordProperty("schedules", count);
  std::printf("%d schedules from seed %llu in %.0f s\n", count, static_cast<unsigned long long>(first),
              std::chrono::duration<double>(Clock::now() - started).count());
}

}  // namespace schedules_test
}  // namespace ormel
