// A schedule: its mails, the faults the servers meet it with, the program's lives (each ended by
// a kill, at a random moment or a worst one, or by a quit), the user, and the life in which
// every server works again and the user settles what waits for them.
#include "outbox/schedule.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "compose/outgoing.h"
#include "mime/headers.h"
#include "outbox/outbox.h"
#include "outbox/smtp_transport.h"
#include "outbox/texts.h"
#include "state/app_state.h"
#include "store/outbox.h"
#include "support/power_cut.h"
#include "support/state_fixture.h"
#include "sync/texts.h"
#include "util/json.h"
#include "util/utf8_text.h"

namespace ormel::schedules_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::AppendFault;
using test::SmtpFault;
using test::SmtpFaultPlan;

// The older version's text of a mail whose end got no reply: it tried again an hour later.
const char* const OLDER_UNCONFIRMED_MESSAGE =
    "Det är oklart om mejlet kom fram, för servern svarade inte när hela mejlet hade skickats. "
    "Ormel försöker igen om en timme.";

// Other people a mail may go to besides its own recipient.
const char* const OTHERS[] = {"anna@example.test", "bo@example.test", "cilla@example.test",
                              "dan@example.test"};

Account account_of(const std::string& user, uint16_t imap_port) {
  Account a = test::imap_account(user + "@example.test", "127.0.0.1", imap_port, user);
  a.name = user;
  a.smtp_host = "127.0.0.1";
  a.smtp_port = 465;
  return a;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

Schedule::Schedule(World& world, uint64_t seed) : w_(world), seed_(seed), rng_(seed) {
  dir_ = w_.root / ("s" + std::to_string(seed));
  std::filesystem::create_directories(dir_ / "data");
  users_ = users_of(seed);
  for (const auto& u : users_) {
    // Dovecot has the user already (schedules_test.cpp adds them in batches).
    server_password_[u] = known_password_[u] = "pw";
    w_.smtp->set_user(u, "pw");
  }
  clock_ = std::make_unique<SharedClock>(dir_ / "clock");
  clock_->set_seconds(1'800'000'000);
  // The notes of the schedules before, whose files are gone: no store of theirs is open now.
  if (!w_.power_notes.empty()) {
    std::filesystem::remove_all(w_.power_notes);
    std::filesystem::create_directories(w_.power_notes);
  }
}

Schedule::~Schedule() {
  if (child_) child_->stop(SIGKILL, 15000);
  w_.proxy->release_held();
  app_.reset();
  disk_.reset();
  std::error_code ignored;
  if (!std::getenv("ORMEL_OUTBOX_KEEP")) std::filesystem::remove_all(dir_, ignored);
}

void Schedule::note(const std::string& what) {
  log_ << "  "
       << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began_).count()
       << " ms: " << what << "\n";
}

void Schedule::broke(const std::string& what) {
  broken_ << what << "\n";
  note("BROKE: " + what);
}

// ---- the program ----

std::string Schedule::store_name() const {
  const std::string file = (dir_ / "data" / "ormel.db").string();
  if (w_.power_notes.empty()) return file;
  return "file:" + file + "?vfs=" + test::power_cut::VFS_NAME;
}

AppState& Schedule::app() {
  if (!app_) {
    auto db = Database::open(store_name());
    if (!db) throw std::runtime_error(db.error().message);
    probe::keep_log_at_close(*db);
    app_ = std::make_shared<AppState>(std::move(*db));
    app_->events = std::make_shared<NullEventSink>();
    app_->clock = std::make_shared<SharedClock>(dir_ / "clock");
    app_->credentials = std::make_shared<MemoryCredentialStore>();
    for (const auto& u : users_)
      if (!removed_.count(u)) app_->accounts.push_back(account_of(u, w_.proxy->port()));
  }
  return *app_;
}

std::vector<probe::StoredOutboxRow> Schedule::rows() { return probe::outbox_rows(app()); }

Mail* Schedule::mail_of_row(int64_t id) {
  for (Mail& m : mails_)
    if (m.sent && m.id == id) return &m;
  return nullptr;
}

void Schedule::observe(const std::vector<probe::StoredOutboxRow>& rows) {
  const int64_t now = clock_->now();
  const bool claims_refused = disk_full_ && (disk_full_->what == "every write" ||
                                             disk_full_->what == outbox_status::SENDING);
  for (const auto& r : rows) {
    if (Mail* m = mail_of_row(r.id); m && !r.error.empty()) m->errors.insert(r.error);
    if (Mail* m = mail_of_row(r.id); m && m->last_seen != r.status) {
      m->seen.insert(r.status);
      note("row " + std::to_string(r.id) + ": " +
           (m->last_seen.empty() ? "" : m->last_seen + " → ") + r.status +
           (r.error.empty() ? "" : " (" + r.error + ")"));
      m->last_seen = r.status;
    }
    const bool due = (r.status == outbox_status::QUEUED || r.status == outbox_status::WAITING) &&
                     r.send_after <= now;
    if (claims_refused && due) {
      auto [it, fresh] = unclaimed_.try_emplace(r.id, Clock::now(), Clock::now());
      it->second.second = Clock::now();
    }
  }
}

void Schedule::start_child(bool healing) {
  Json spec = Json::object();
  spec["dir"] = dir_.string();
  spec["power_notes"] = w_.power_notes.string();
  spec["smtp_port"] = starttls_ ? 587 : 465;
  spec["accounts"] = Json::array();
  for (const auto& u : users_) {
    if (removed_.count(u)) continue;
    spec["accounts"].push_back(
        {{"user", u}, {"imap_port", w_.proxy->port()}, {"password", known_password_[u]}});
  }
  // Short bounds while faults are about, so that a silent server costs little; the program's
  // own kind once the servers work again, for a busy machine. The data's floor is measured over
  // two seconds and set at twice the trickle's pace: over one second, a server process a busy
  // machine left unscheduled for a moment read as a line too slow for the mail.
  spec["bounds"] =
      healing
          ? Json{{"timeout", 30}, {"deadline", 60}, {"stall", 30}, {"floor", 1024}, {"final", 30}}
          : Json{{"timeout", 5}, {"deadline", 10}, {"stall", 2}, {"floor", 40 << 10}, {"final", 1}};
  const auto spec_file = dir_ / "life.json";
  std::ofstream(spec_file) << dump_compact(spec);
  ::setenv(LIFE_VARIABLE, spec_file.c_str(), 1);
  life_first_connection_.push_back(w_.smtp->connections());
  child_ = std::make_unique<test::ChildProcess>();
  child_->start({"/proc/self/exe", std::string("--gtest_filter=") + LIFE_TEST},
                {.capture_stdout = true, .output_file = {}});
  ::unsetenv(LIFE_VARIABLE);
  ++lives_;
  // Past gtest's own lines.
  std::string line;
  while (line != "ready") {
    if (!child_->read_line(line, 60000)) {
      const int status = child_->stop(SIGKILL, 1000);
      child_.reset();
      throw std::runtime_error("the program did not start (" + describe_status(status) + ")");
    }
  }
  killed_by_hook_ = false;
  child_pid_ = child_->pid();
}

bool Schedule::stop_child(int sig) {
  if (!child_) return true;
  const bool alive = killed_by_hook_ || child_->running();
  child_pid_ = -1;
  life_ends_.push_back(sig == SIGTERM ? "quit" : healed_ ? "heal" : "kill");
  if (sig == SIGTERM) life_quit_connection_[life_ends_.size() - 1] = w_.smtp->connections();
  // A quit has the 25 s of the flush and the minute of an awaited reply, and some more.
  const int status = child_->stop(sig, sig == SIGTERM ? 90000 : 15000);
  child_.reset();
  if (sig == SIGTERM) {
    ++quits_;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4) {
      broke("the quit's flush was still at work after every bound of its sessions had passed");
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      broke("the quit hung: the program had not ended 90 s after it was asked to");
    } else {
      broke("the quit ended with " + describe_status(status));
    }
    return false;
  }
  if (alive) return true;
  broke("the program ended by itself (" + describe_status(status) + ")");
  return false;
}

bool Schedule::tell_program(const UserCommand& command, std::string& answer) {
  if (!child_ || !child_->running()) return false;
  const int n = ++commands_;
  const auto file = dir_ / "command.json";
  {
    std::ofstream out(dir_ / "command.new");
    out << dump_compact(Json{{"n", n},
                             {"command", command.command},
                             {"account", command.account},
                             {"password", command.password},
                             {"compose", command.compose},
                             {"id", command.id},
                             {"seconds", command.seconds}});
  }
  std::filesystem::rename(dir_ / "command.new", file);
  ::kill(child_->pid(), SIGUSR1);
  const std::string done = "done " + std::to_string(n) + " ";
  std::string line;
  while (child_->read_line(line, 60000)) {
    if (line.rfind(done, 0) == 0) {
      answer = line.substr(done.size());
      return true;
    }
  }
  return false;
}

bool Schedule::run_until_quiet(bool pass_time, std::chrono::milliseconds budget) {
  const auto until = Clock::now() + budget;
  // A row further ahead than its longest wait while nothing else was under way, and since when
  // (real time, and the program's) it was seen so. The program takes such a row at its next
  // pass: one held for 5 s, while the program's own clock went on by more than half a minute of
  // passes, is held for good. Watching one may take the budget that long again.
  struct Held {
    Clock::time_point since;
    int64_t since_ms = 0;
  };
  std::map<int64_t, Held> held;
  while (Clock::now() < until || (!held.empty() && Clock::now() < until + 10s)) {
    if (child_pid_ < 0 || !child_ || !child_->running()) return true;  // killed meanwhile
    const int64_t now = clock_->now();
    const auto all = rows();
    observe(all);
    bool busy = false;
    int64_t next = NEVER;
    std::map<int64_t, Held> still_held;
    for (const auto& r : all) {
      if (r.status == outbox_status::SENDING || r.status == outbox_status::DELIVERING) busy = true;
      if (r.status != outbox_status::QUEUED && r.status != outbox_status::WAITING &&
          r.status != outbox_status::SENT) {
        continue;
      }
      if (r.send_after <= now) {
        busy = true;
      } else if (r.send_after != NEVER) {
        next = std::min(next, r.send_after);
        // The program keeps each row's wait with its time; none is longer than the server steps'
        // longest.
        if (r.wait > STEPS_LONGEST_DELAY_SECONDS)
          broke("row " + std::to_string(r.id) + " was given a wait of " + std::to_string(r.wait) +
                " s, longer than any the program gives");
        if (r.send_after - now > r.wait && !claims_refused_in_life_) {
          auto since = held.find(r.id);
          still_held[r.id] =
              since == held.end() ? Held{Clock::now(), clock_->now_ms()} : since->second;
        }
      }
    }
    // Only a quiet outbox counts: a send of the same account holds its other rows back.
    held = busy ? std::map<int64_t, Held>() : std::move(still_held);
    if (!busy) {
      // A row due by the program's own rule gets a few seconds to be taken before the clock is
      // moved on to it.
      bool waiting_for_held = false;
      for (const auto& [id, since] : held) {
        if (Clock::now() - since.since < 5s || clock_->now_ms() - since.since_ms < 30000) {
          waiting_for_held = true;
        } else {
          const auto row = std::find_if(all.begin(), all.end(),
                                        [&, want = id](const auto& r) { return r.id == want; });
          broke("row " + std::to_string(id) + " ('" + row->status + "') was held " +
                std::to_string(row->send_after - now) +
                " s ahead, longer than any wait it is given");
        }
      }
      if (!waiting_for_held) {
        held.clear();
        if (!pass_time || next == NEVER) return true;
        clock_->advance_seconds(next - now);
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void Schedule::wait_for_servers() {
  // Every hold of the fault servers ends once its client is gone, within its own bound.
  if (!w_.smtp->wait_for([&] { return w_.smtp->open_connections() == 0; }, 120000))
    broke("a connection to the SMTP server was still open 2 minutes after its client had gone");
  if (!w_.proxy->wait_for([&] { return w_.proxy->open_connections() == 0; }, 120000))
    broke("a connection to the IMAP server was still open 2 minutes after its client had gone");
}

// ---- set-up ----

void Schedule::draw_mails() {
  const int count = between(2, 6);
  for (int i = 0; i < count; ++i) {
    Mail m;
    m.number = i + 1;
    m.user = users_[between(0, 1)];
    m.subject = "Brev " + std::to_string(i + 1) + " (" + std::to_string(seed_) + ")";
    m.to = {"m" + std::to_string(seed_) + "-" + std::to_string(i + 1) + "@example.test"};
    for (int others = pick<int>({{0, 3}, {1, 3}, {2, 2}, {3, 1}}); others > 0; --others) {
      const std::string other = OTHERS[between(0, 3)];
      if (std::find(m.to.begin(), m.to.end(), other) == m.to.end()) m.to.push_back(other);
    }
    // Every size from 1 KB to 3 MB, the middle ones most: a mail of tens or hundreds of KB is
    // what fills the system's buffers without fitting in the server's.
    const auto [lo, hi] = pick<std::pair<double, double>>(
        {{{1e3, 32e3}, 25}, {{32e3, 256e3}, 45}, {{256e3, 1e6}, 20}, {{1e6, 3e6}, 10}});
    m.size = static_cast<size_t>(
        std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(rng_)));
    mails_.push_back(m);
  }
}

void Schedule::write_file(Mail& m) {
  // Base64 makes 4 of every 3 bytes; the rest of the message takes about a kilobyte.
  if (m.size < 3000) return;
  m.file = dir_ / ("bilaga-" + std::to_string(m.number) + ".bin");
  std::string bytes((m.size - 1000) * 3 / 4, '\0');
  std::mt19937_64 random(seed_ * 31 + static_cast<uint64_t>(m.number));
  for (size_t i = 0; i < bytes.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, bytes.size() - i));
  }
  std::ofstream(m.file, std::ios::binary) << bytes;
}

// The user's mail as the compose view hands it over.
Compose compose_of(const Mail& m) {
  Compose c;
  c.account = m.user + "@example.test";
  c.to = "Mottagare <" + m.to[0] + ">";
  for (size_t i = 1; i < m.to.size(); ++i) {
    std::string& field = i % 2 ? c.to : c.cc;
    field += (field.empty() ? "" : ", ") + m.to[i];
  }
  c.subject = m.subject;
  c.body = "Hej!\n.En rad som börjar med en punkt.\n";
  while (m.file.empty() && c.body.size() + 800 < m.size)
    c.body += "En rad till i brevet, för att det ska bli lagom långt.\n";
  if (!m.file.empty()) c.attachments = {m.file.string()};
  return c;
}

void Schedule::lay_out_faults() {
  test::FaultSmtpServer& smtp = *w_.smtp;
  for (int i = between(0, 10); i > 0; --i) {
    SmtpFaultPlan plan = pick<SmtpFault>({{SmtpFault::None, 6},
                                          {SmtpFault::RefuseConnection, 2},
                                          {SmtpFault::TlsAlert, 1},
                                          {SmtpFault::GreetingRefused, 1},
                                          {SmtpFault::AuthRefused, 1},
                                          {SmtpFault::DeferAtMail, 2},
                                          {SmtpFault::RecipientRefused, 1},
                                          {SmtpFault::DeferAfterEnd, 2},
                                          {SmtpFault::RejectAfterEnd, 1},
                                          {SmtpFault::SilentAfterEnd, 2},
                                          {SmtpFault::CloseAfterEnd, 2},
                                          {SmtpFault::BrokenReplyAfterEnd, 2},
                                          {SmtpFault::ResetAfterEnd, 2},
                                          {SmtpFault::DropBeforeQuit, 1},
                                          {SmtpFault::StallInData, 4},
                                          {SmtpFault::TrickleInData, 2},
                                          {SmtpFault::CloseInData, 1},
                                          {SmtpFault::RefuseInData, 1}});
    plan.keeps = chance(0.6);
    plan.after_bytes = pick<size_t>({{4 << 10, 2}, {16 << 10, 2}, {64 << 10, 2}, {200 << 10, 2}});
    plan.hold_ms = between(300, 3000);
    plan.comes_back = chance(0.75);
    plan.slow_ms = between(300, 3000);
    smtp_faults_.push_back(plan);
    std::ostringstream what;
    what << "  smtp fault " << test::smtp_fault_name(plan.fault);
    switch (plan.fault) {
      case SmtpFault::SilentAfterEnd:
      case SmtpFault::CloseAfterEnd:
      case SmtpFault::BrokenReplyAfterEnd:
      case SmtpFault::ResetAfterEnd:
        what << (plan.keeps ? " (stored)" : " (not stored)");
        break;
      case SmtpFault::StallInData:
        what << " after " << plan.after_bytes << " B for " << plan.hold_ms << " ms, then "
             << (plan.comes_back ? "on" : "a reset");
        break;
      case SmtpFault::CloseInData:
      case SmtpFault::RefuseInData:
        what << " after " << plan.after_bytes << " B";
        break;
      case SmtpFault::TrickleInData:
        what << " for " << plan.slow_ms << " ms";
        break;
      default:
        break;
    }
    log_ << what.str() << "\n";
  }
  lay_out_server_words(smtp_faults_);
  smtp.add_faults(smtp_faults_);
  for (int i = between(0, 6); i > 0; --i) {
    append_faults_.push_back(pick<AppendFault>({{AppendFault::None, 5},
                                                {AppendFault::RefuseLimit, 2},
                                                {AppendFault::RefuseOverQuota, 1},
                                                {AppendFault::RefuseServerBug, 1},
                                                {AppendFault::RefuseNoCode, 3},
                                                {AppendFault::RefuseForGood, 1},
                                                {AppendFault::TryCreate, 2},
                                                {AppendFault::DropAtAppend, 2},
                                                {AppendFault::DropAfterStored, 3},
                                                {AppendFault::NoAfterStored, 2}}));
    log_ << "  append fault " << test::append_fault_name(append_faults_.back()) << "\n";
  }
  w_.proxy->add_faults(append_faults_);
  std::vector<test::SearchFault> searches;
  for (int i = between(0, 3); i > 0; --i) {
    searches.push_back(chance(0.5) ? test::SearchFault::DropAtSearch : test::SearchFault::None);
    log_ << "  search fault "
         << (searches.back() == test::SearchFault::None ? "None" : "DropAtSearch") << "\n";
  }
  w_.proxy->add_search_faults(searches);
}

void Schedule::lay_out_server_words(std::vector<SmtpFaultPlan>& plans) {
  // A refusal in the middle of the data among the first connections, which carry mail: a
  // 5xx the program must end its tries on and tell.
  if (chance(0.6)) {
    SmtpFaultPlan refusal(SmtpFault::RefuseInData);
    refusal.after_bytes = pick<size_t>({{1 << 10, 1}, {4 << 10, 2}, {16 << 10, 2}, {64 << 10, 1}});
    const size_t at = static_cast<size_t>(between(0, std::min<int>(2, static_cast<int>(plans.size()))));
    plans.insert(plans.begin() + static_cast<std::ptrdiff_t>(at), refusal);
    log_ << "  smtp fault RefuseInData after " << refusal.after_bytes << " B, as connection " << at + 1
         << "\n";
  }
  // TLS records of the server's own in most connections, as a TLS 1.3 server sends them when
  // it likes: early in the data (while the program still writes), later in it, and after the
  // end.
  std::vector<std::vector<test::SmtpTlsRecord>> lists;
  for (int i = 0; i < 60; ++i) {
    std::vector<test::SmtpTlsRecord> list;
    if (chance(0.7)) {
      for (int n = pick<int>({{0, 1}, {1, 3}, {2, 2}, {3, 1}}); n > 0; --n) {
        test::SmtpTlsRecord r;
        r.ticket = chance(0.4);
        r.after_bytes =
            pick<size_t>({{512, 3}, {4 << 10, 3}, {16 << 10, 2}, {64 << 10, 1}, {200 << 10, 1}});
        list.push_back(r);
      }
      if (chance(0.4)) list.push_back({chance(0.4), SIZE_MAX});
      std::sort(list.begin(), list.end(),
                [](const auto& a, const auto& b) { return a.after_bytes < b.after_bytes; });
    }
    lists.push_back(std::move(list));
  }
  w_.smtp->add_tls_records(lists);
}

void Schedule::announce_size_limit() {
  std::vector<size_t> sizes;
  for (const Mail& m : mails_) sizes.push_back(m.size);
  std::sort(sizes.begin(), sizes.end());
  // Between two of the mails' sizes: some take it, some do not.
  auto between_mails = [&] {
    const size_t i = static_cast<size_t>(between(0, static_cast<int>(sizes.size()) - 2));
    return (sizes[i] + sizes[i + 1]) / 2 + 2000;
  };
  size_t limit = 0;
  if (sizes.size() >= 2 && chance(0.35)) {
    limit = between_mails();
    note("the SMTP server takes mails of at most " + std::to_string(limit) + " B");
  }
  w_.smtp->set_size_limit(limit);
  w_.smtp->set_size_limit_before_tls(SIZE_MAX);
  if (!starttls_ || sizes.size() < 2) return;
  // What the server says before STARTTLS is no word of the server's inside it (anyone on the
  // line may have written it): no SIZE, another one, or the same.
  const size_t before = limit ? pick<size_t>({{SIZE_MAX, 1}, {0, 2}, {limit / 3, 2}, {limit * 4, 1}})
                        : chance(0.4) ? sizes[0] / 2 + 1000
                                      : SIZE_MAX;
  w_.smtp->set_size_limit_before_tls(before);
  if (before != SIZE_MAX)
    note("before STARTTLS the SMTP server says " +
         (before ? "it takes at most " + std::to_string(before) + " B" : std::string("no SIZE")));
}

// A store the older version left: rows in each of its states, the server's record of what that
// version delivered, and copies it had filed.
void Schedule::make_older_store() {
  const int64_t now = clock_->now();
  const bool nearly_full = chance(0.4) && test::SmallDisk::available();
  if (nearly_full) mount_nearly_full_disk();
  std::vector<probe::StoredOutboxRow> older;
  std::vector<size_t> which;
  bool large = false;
  for (Mail& m : mails_) {
    if (!chance(0.5)) continue;
    m.older = pick<std::string>({{"sending", 3},
                                 {"unconfirmed", 3},
                                 {"waiting", 1},
                                 {"queued", 1},
                                 {"error", 1},
                                 {"password", 1},
                                 {"sent", 2}});
    if (nearly_full && !large) {
      // A large mail in doubt, more than the disk has room for: its row must not be written
      // again.
      if (m.older != "sending" && m.older != "unconfirmed")
        m.older = chance(0.5) ? "sending" : "unconfirmed";
      m.size = static_cast<size_t>(between(4, 10)) << 20;
      large = true;
      log_ << "  older mail " << m.number << " of " << m.size << " B\n";
    }
    m.older_delivered =
        m.older == "sent" || ((m.older == "sending" || m.older == "unconfirmed") && chance(0.6));
    write_file(m);
    const Compose compose = compose_of(m);
    auto built = build_outgoing_message(app(), compose, /*draft=*/false);
    if (!built) throw std::runtime_error("building an older mail: " + built.error().message);
    m.raw = built->raw.read_all();
    m.message_id = message_id_of(m.raw);
    std::string env_to;
    for (const auto& t : built->env_to) env_to += (env_to.empty() ? "" : "\n") + t;
    if (m.older_delivered) {
      // The older version's own delivery.
      const Account account = account_of(m.user, w_.proxy->port());
      auto sent = send_outbox_message(account, "pw", built->env_from, env_to, m.raw);
      if (!sent)
        throw std::runtime_error("the older version's delivery: " + sent.error().error.message);
      if (m.older == "sent" && chance(0.5)) {
        w_.dovecot->save(m.user, "Sent", m.raw);
        m.older = "sent, filed";
      }
    }
    probe::StoredOutboxRow row;
    row.id = static_cast<int64_t>(older.size()) + 1;
    row.account = compose.account;
    row.raw = m.raw;
    row.env_from = built->env_from;
    row.env_to = env_to;
    row.compose_json = serialize_compose(compose);
    row.subject = m.subject;
    row.status = m.older == "unconfirmed" ? "waiting" : m.older == "sent, filed" ? "sent" : m.older;
    if (m.older == "unconfirmed") {
      row.send_after = now + between(60, 3600);
      row.error = OLDER_UNCONFIRMED_MESSAGE;
    } else if (m.older == "waiting") {
      row.send_after = now + between(-60, 20);
      row.error = NO_CONNECTION_MESSAGE;
    } else if (m.older == "queued" || m.older == "sending") {
      row.send_after = now - between(0, 600);
    } else if (m.older == "error") {
      row.send_after = NEVER;
      row.error = fill_text(SEND_REFUSED_MESSAGE, {"permanent error (550): 5.7.1 Message refused"});
    } else if (m.older == "password") {
      row.send_after = NEVER;
      row.error = SMTP_LOGIN_MESSAGE;
    } else {  // sent
      row.send_after = now + between(0, 1200);
    }
    older.push_back(row);
    which.push_back(static_cast<size_t>(&m - mails_.data()));
  }
  if (older.empty()) return;
  {
    auto db = Database::open(store_name());
    if (!db) throw std::runtime_error(db.error().message);
    probe::make_older_outbox(*db, older);
  }
  if (disk_) {
    const int left_kb = between(512, 3072);
    disk_->leave_free(static_cast<uint64_t>(left_kb) << 10);
    disk_nearly_full_ = true;
    // What the program cannot write for want of room it may say so or leave in doubt.
    disk_refusals_.push_back({"no room", 0});
    log_ << "  the disk has " << left_kb << " KB left\n";
  }
  for (size_t i = 0; i < older.size(); ++i) {
    Mail& m = mails_[which[i]];
    m.id = older[i].id;
    m.sent = true;
    log_ << "  older row " << m.id << " (" << m.subject << "): " << m.older
         << (m.older_delivered ? ", the server has it" : "") << "\n";
  }
}

void Schedule::mount_nearly_full_disk() {
  // Nothing of the store is there yet: the test's connection opens it later.
  app_.reset();
  try {
    disk_ = std::make_unique<test::SmallDisk>(size_t{96} << 20, dir_ / "data");
  } catch (const std::runtime_error& e) {
    log_ << "  no disk of its own: " << e.what() << "\n";
  }
}

void Schedule::make_room() {
  disk_->leave_free(size_t{96} << 20);
  disk_nearly_full_ = false;
  note("the user makes room on the disk");
}

void Schedule::with_room(const std::function<void()>& write) {
  if (!disk_nearly_full_) {
    write();
    return;
  }
  const uint64_t left = disk_->free_bytes();
  disk_->leave_free(left + (uint64_t{1} << 20));
  try {
    write();
  } catch (...) {
    disk_->leave_free(left);
    throw;
  }
  disk_->leave_free(left);
}

// ---- a life ----

void Schedule::send_next_mail() {
  for (Mail& m : mails_) {
    if (m.sent || removed_.count(m.user)) continue;
    if (m.file.empty()) write_file(m);
    if (program_may_queue_ && chance(0.5) && send_through_program(m)) return;
    auto id = send_email(app(), compose_of(m));
    if (!id) {
      // The user hears of it and sends it again later.
      note("send " + m.subject + " refused: " + id.error().message);
      return;
    }
    m.id = *id;
    m.sent = true;
    {
      std::lock_guard lock(app().db_mutex);
      m.raw = outbox_raw(app().db, m.id).value().value();
    }
    m.message_id = message_id_of(m.raw);
    note("send " + m.subject + " (row " + std::to_string(m.id) + ", " +
         std::to_string(m.raw.size()) + " B, " + std::to_string(m.to.size()) + " recipients)");
    return;
  }
}

bool Schedule::send_through_program(Mail& m) {
  const uint64_t free_before = disk_nearly_full_ ? disk_->free_bytes() : 0;
  const auto asked = Clock::now();
  UserCommand send{"send_email", "", "", serialize_compose(compose_of(m))};
  std::string answer;
  if (!tell_program(send, answer)) {
    // Killed while it queued the mail: the store says whether it did.
    for (const auto& r : rows())
      if (r.subject == m.subject) answer = "ok " + std::to_string(r.id);
    if (answer.empty()) return false;
    std::lock_guard lock(app().db_mutex);
    std::ofstream(dir_ / ("queued-" + std::to_string(commands_) + ".eml"), std::ios::binary)
        << outbox_raw(app().db, std::stoll(answer.substr(3))).value().value();
  }
  if (answer.rfind("ok ", 0) != 0) {
    note("send " + m.subject + " from the page refused: " + answer);
    if (disk_nearly_full_) check_room_given_back(free_before, "the page's send of " + m.subject);
    return true;
  }
  m.id = std::stoll(answer.substr(3));
  m.sent = true;
  {
    std::ifstream in(dir_ / ("queued-" + std::to_string(commands_) + ".eml"), std::ios::binary);
    m.raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  m.message_id = message_id_of(m.raw);
  m.undo_life = lives_ - 1;
  m.undo_until = asked + std::chrono::milliseconds(SEND_DELAY_SECONDS * 1000 / STEADY_SPEED);
  note("send " + m.subject + " from the page (row " + std::to_string(m.id) + ", " +
       std::to_string(m.raw.size()) + " B, " + std::to_string(m.to.size()) + " recipients)");
  if (chance(0.4)) {
    // The user's pointer rests on the undo toast.
    const int64_t seconds = between(5, static_cast<int>(SEND_HOLD_LONGEST_SECONDS));
    const auto held_at = Clock::now();
    UserCommand hold{"hold_send", "", "", "", m.id, seconds};
    if (tell_program(hold, answer)) {
      if (answer == "ok held")
        m.undo_until = held_at + std::chrono::milliseconds(seconds * 1000 / STEADY_SPEED);
      note("user holds " + m.subject + " for " + std::to_string(seconds) + " s: " + answer);
    }
  }
  if (chance(0.6)) {
    // The computer's clock is set meanwhile: the window is the program's own time.
    if (chance(0.5)) {
      const int days = between(1, 4);
      clock_->advance_seconds(days * 24 * 3600);
      note("the clock is set " + std::to_string(days) + " days on in the undo window");
    } else {
      const int64_t back =
          pick<int64_t>({{90, 1}, {20 * 60, 1}, {50 * 60, 1}, {3 * 3600, 1}, {2 * 86400, 1}});
      clock_->advance_seconds(-back);
      note("the clock is put back " + std::to_string(back) + " s in the undo window");
    }
  }
  return true;
}

void Schedule::send_larger_than_the_room() {
  // A film of 5 MB that does not pack, more than the nearly full disk has room for.
  const auto file = dir_ / "film.bin";
  if (!std::filesystem::exists(file)) {
    std::string bytes(size_t{5} << 20, '\0');
    std::mt19937_64 random(seed_);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(file, std::ios::binary) << bytes;
  }
  Compose film;
  film.account = (removed_.count(users_[0]) ? users_[1] : users_[0]) + "@example.test";
  film.to = "anna@example.test";
  film.subject = "Film (" + std::to_string(seed_) + ")";
  film.body = "Hej!\n";
  film.attachments = {file.string()};
  const uint64_t free_before = disk_->free_bytes();
  std::string answer;
  if (!tell_program({"send_email", "", "", serialize_compose(film)}, answer)) return;
  if (answer.rfind("ok ", 0) == 0) {
    // The disk had room after all: the user takes it back at once.
    (void)cancel_send(app(), std::stoll(answer.substr(3)));
    note("the film took " + std::to_string(free_before >> 10) + " KB of room, and is taken back");
    return;
  }
  note("send of a film from the page refused: " + answer);
  check_room_given_back(free_before, "the page's send of a film");
}

void Schedule::check_room_given_back(uint64_t free_before, const std::string& what) {
  // Besides what the program writes meanwhile (marks, a few pages of its log).
  constexpr uint64_t SLACK = 384 << 10;
  const uint64_t after = disk_->free_bytes();
  if (after + SLACK < free_before)
    broke(what + " was refused for want of room, and the disk was left with " +
          std::to_string(after >> 10) + " KB free where it had " +
          std::to_string(free_before >> 10) + " KB before");
}

// Now and then the user takes a mail back, or tries a failed one again.
void Schedule::user_acts() {
  for (const auto& r : rows()) {
    Mail* m = mail_of_row(r.id);
    if (!m) continue;
    if (chance(0.15)) {
      auto back = cancel_send(app(), m->id);
      if (back && *back) {
        m->taken_back = true;
        note("user takes back " + m->subject);
      }
    } else if (r.status == outbox_status::ERROR && chance(0.3)) {
      if (retry(*m, r.id)) note("user tries " + m->subject + " again");
    }
  }
}

bool Schedule::retry(Mail& m, int64_t id) {
  const int connections = w_.smtp->connections();
  const auto when = Clock::now();
  if (!retry_send(app(), id).ok()) return false;
  m.retried_at.push_back(connections);
  m.retried_when.push_back(when);
  return true;
}

// The user settles each row that waits for them: a mail in doubt after asking its recipient
// (the SMTP server's record), a failed one tried again, a missing copy read, a password
// entered again.
void Schedule::user_decides() {
  const auto kept = delivered();
  std::set<std::string> passwords;
  for (const auto& r : rows()) {
    Mail* m = mail_of_row(r.id);
    if (!m) continue;
    if (r.status == outbox_status::UNSURE) {
      const bool arrived = kept.count(m->message_id) > 0;
      if (!arrived || chance(0.15)) {
        if (!retry(*m, r.id)) continue;
        ++m->sent_again;
        m->sent_again_delivered += arrived;
        note("user sends " + m->subject + " again anyway" + (arrived ? " (it had arrived)" : ""));
      } else {
        if (!mark_sent(app(), r.id).ok()) continue;
        m->said_arrived = true;
        note("user says " + m->subject + " arrived");
      }
    } else if (r.status == outbox_status::ERROR) {
      if (retry(*m, r.id)) note("user tries " + m->subject + " again");
    } else if (r.status == outbox_status::UNFILED) {
      if (!mark_sent(app(), r.id).ok()) continue;
      ++m->read_unfiled;
      note("user reads that " + m->subject + " has no copy in Sent");
    } else if (r.status == outbox_status::PASSWORD) {
      passwords.insert(m->user);
    }
  }
  // "Skickas automatiskt när lösenordet har bytts": the user enters the password again.
  for (const auto& u : passwords) {
    std::string answer;
    if (!tell_program({"change_password", u + "@example.test", server_password_[u]}, answer)) {
      note("user enters the password of " + u + ": no answer");
      continue;
    }
    if (answer == "ok") known_password_[u] = server_password_[u];
    note("user enters the password of " + u + ": " + answer);
  }
}

bool Schedule::put_clock_back() {
  // When a row waits for its time: a clock put back must not make it wait longer.
  const int64_t now = clock_->now();
  const auto all = rows();
  if (std::none_of(all.begin(), all.end(), [&](const auto& r) {
        return (r.status == outbox_status::WAITING || r.status == outbox_status::SENT) &&
               r.send_after > now && r.send_after != NEVER;
      }))
    return false;
  const int64_t back =
      pick<int64_t>({{90, 1}, {20 * 60, 1}, {50 * 60, 1}, {3 * 3600, 1}, {2 * 86400, 1}});
  clock_->advance_seconds(-back);
  note("the clock is put back " + std::to_string(back) + " s while the program runs");
  if (!run_until_quiet(false, 1500ms)) note("still busy");
  return true;
}

void Schedule::refuse_disk(int life) {
  const std::string what = pick<std::string>({{outbox_status::SENDING, 3},
                                              {outbox_status::DELIVERING, 2},
                                              {outbox_status::SENT, 2},
                                              {outbox_status::WAITING, 1},
                                              {outbox_status::UNSURE, 1},
                                              {outbox_status::ERROR, 1},
                                              {outbox_status::UNFILED, 1},
                                              {"every write", 2}});
  with_room([&] {
    if (what == "every write")
      probe::refuse_outbox_writes(app());
    else
      probe::refuse_outbox_status(app(), what);
  });
  claims_refused_in_life_ |= what == "every write" || what == outbox_status::SENDING;
  disk_full_ = DiskRefusal{what, life};
  disk_refusals_.push_back(*disk_full_);
  note(what == "every write" ? std::string("the disk is full: every write of the outbox fails")
                             : "the disk refuses the mark '" + what + "'");
}

void Schedule::lift_disk() {
  if (!disk_full_) return;
  with_room([&] { probe::lift_disk_full(app()); });
  disk_full_.reset();
  // A pass runs every 7 ms here: a second and a half is a couple of hundred.
  for (const auto& [id, seen] : unclaimed_)
    if (seen.second - seen.first >= 1500ms) unannounced_.insert(id);
  unclaimed_.clear();
  note("the disk takes writes again");
}

// The Sent folder of an account goes on the server (moved away, so that the check still finds
// what it held).
void Schedule::delete_sent_folder() {
  const std::string& u = users_[between(0, 1)];
  const std::string gone = "Gone" + std::to_string(sent_folders_gone_.size() + 1);
  const auto r = w_.dovecot->doveadm({"mailbox", "rename", "-u", u, "Sent", gone});
  if (!r.ok()) return;
  sent_folders_gone_.push_back(u + "/" + gone);
  note("the Sent folder of " + u + " is deleted on the server");
}

// The account's password changes at its provider: both servers refuse the old one from now on.
void Schedule::change_server_password() {
  const std::string& u = users_[between(0, 1)];
  if (removed_.count(u)) return;
  const std::string password = "pw" + std::to_string(++password_changes_[u]);
  server_password_[u] = password;
  w_.dovecot->add_user(u, password);
  w_.smtp->set_user(u, password);
  note("the password of " + u + " is changed at the servers");
}

void Schedule::live(int life, bool last) {
  if (life > 0) {
    switch (pick<int>({{0, 5}, {1, 3}, {2, 2}})) {
      case 1: {
        const int days = between(1, 4);
        clock_->advance_seconds(days * 24 * 3600);
        note("the computer off for " + std::to_string(days) + " days");
        break;
      }
      case 2: {
        const int64_t back =
            pick<int64_t>({{90, 1}, {20 * 60, 1}, {50 * 60, 1}, {3 * 3600, 1}, {2 * 86400, 1}});
        clock_->advance_seconds(-back);
        note("the clock is put back " + std::to_string(back) + " s");
        break;
      }
      default:
        break;
    }
  }
  if (disk_nearly_full_ && life > 0 && chance(0.5)) make_room();
  claims_refused_in_life_ = disk_nearly_full_;
  starttls_ = chance(0.4);
  if (starttls_) note("the SMTP server is reached with STARTTLS");
  bool unreachable = chance(0.2);
  w_.proxy->set_unreachable(unreachable);
  if (unreachable) note("the IMAP server cannot be reached");
  bool smtp_unreachable = chance(0.15);
  w_.smtp->set_unreachable(smtp_unreachable);
  if (smtp_unreachable) note("the SMTP server cannot be reached");
  announce_size_limit();
  if (chance(0.08)) change_server_password();
  if (append_in_transit_ && start_with_append_in_transit()) return;
  enum class End {
    KillNow,
    KillInData,
    KillAtEnd,
    KillAtAccepted,
    KillAtAppendSeen,
    KillAtAppendStored,
    KillAtAppendHeld,
    PowerCut,
    Quit
  };
  End end = pick<End>({{End::KillNow, 4},
                       {End::KillInData, 2},
                       {End::KillAtEnd, 3},
                       {End::KillAtAccepted, 2},
                       {End::KillAtAppendSeen, 2},
                       {End::KillAtAppendStored, 2},
                       {End::KillAtAppendHeld, 6},
                       {End::PowerCut, 3},
                       {End::Quit, 4}});
  // A copy's APPEND still on its way is met by the next life (the last one's is the heal's,
  // which lets it land first).
  if (end == End::KillAtAppendHeld && (last || append_in_transit_)) end = End::KillAtAppendSeen;
  // The program runs already: no power cut takes back only its own writes.
  if (append_in_transit_ && end == End::PowerCut) end = End::KillNow;
  // The power fails in the middle of the data, as the end arrives, once it is accepted or once
  // the program has read that (or at any moment, when none comes): after the claim, the mark
  // before the end and the acceptance, which must be on the disk. What the user did comes before the life and is on
  // the disk as after a while of normal work; a cut takes back only the program's own writes.
  const bool power_cut = end == End::PowerCut && !w_.power_notes.empty() && !disk_nearly_full_;
  if (power_cut) {
    for (int left = last ? 10 : between(0, 2); left > 0; --left) send_next_mail();
    test::power_cut::checkpoint(dir_ / "data" / "ormel.db");
  }
  // A line too slow for the data, all life long: the same mail too slow again and again.
  const bool slow = (end == End::KillNow || end == End::Quit) && !disk_nearly_full_ && chance(0.3);
  w_.smtp->set_slow_line(slow);
  const auto life_began = Clock::now();
  if (slow) note("the line is too slow for the data all this life");
  if (append_in_transit_) {
    land_append_in_transit();
  } else {
    start_child(false);
    note("start");
  }
  if (!power_cut && !slow && chance(0.25)) refuse_disk(life);
  // The worst moments, taken on the servers' own threads.
  auto kill_child = [this] {
    const pid_t pid = child_pid_.load();
    if (pid > 0 && !killed_by_hook_.exchange(true)) ::kill(pid, SIGKILL);
  };
  test::FaultSmtpServer& smtp = *w_.smtp;
  if (end == End::KillInData || end == End::KillAtEnd || end == End::KillAtAccepted ||
      end == End::PowerCut) {
    const auto point = end == End::PowerCut
                           ? pick<test::SmtpPoint>({{test::SmtpPoint::DataBegun, 1},
                                                    {test::SmtpPoint::EndReceived, 2},
                                                    {test::SmtpPoint::Accepted, 1},
                                                    {test::SmtpPoint::ReplyRead, 2}})
                       : end == End::KillInData ? test::SmtpPoint::DataBegun
                       : end == End::KillAtEnd  ? test::SmtpPoint::EndReceived
                                                : test::SmtpPoint::Accepted;
    // In the middle of the upload: a moment later, the message partly in the system's hands.
    const int delay_ms = point == test::SmtpPoint::DataBegun ? between(0, 200) : 0;
    smtp.set_hook([point, kill_child, delay_ms](test::SmtpPoint p, const std::string&) {
      if (p != point) return;
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      kill_child();
    });
  } else if (end == End::KillAtAppendSeen || end == End::KillAtAppendStored ||
             end == End::KillAtAppendHeld) {
    const auto point = end == End::KillAtAppendSeen   ? test::ImapPoint::AppendSeen
                       : end == End::KillAtAppendHeld ? test::ImapPoint::AppendHeld
                                                      : test::ImapPoint::AppendStored;
    // A slow link holds the copy on its way, past the kill.
    if (end == End::KillAtAppendHeld) w_.proxy->hold_next_append();
    w_.proxy->set_hook([point, kill_child](test::ImapPoint p, const std::string&) {
      if (p == point) kill_child();
    });
  }
  // Now and then, too, a slow link holds the first copy on its way, and the program is killed
  // then (unless a moment of the SMTP server's comes first).
  const bool hold_copy =
      end == End::KillAtAppendHeld ||
      (!last && !append_in_transit_ &&
       (end == End::KillNow || end == End::KillInData || end == End::KillAtEnd ||
        end == End::KillAtAccepted) &&
       chance(0.7));
  if (hold_copy && end != End::KillAtAppendHeld) {
    w_.proxy->hold_next_append();
    w_.proxy->set_hook([kill_child](test::ImapPoint p, const std::string&) {
      if (p == test::ImapPoint::AppendHeld) kill_child();
    });
  }
  // A life's work: mails sent, time passing, the user acting, the servers changing.
  const bool hooked = (end != End::KillNow && end != End::Quit) || hold_copy;
  program_may_queue_ = !power_cut;
  // Something to file a copy of, for the moment it is on its way.
  if (slow || hold_copy) send_next_mail();
  if (disk_nearly_full_ && program_may_queue_ && chance(0.6)) send_larger_than_the_room();
  for (int action = between(1, 6); action > 0 && !killed_by_hook_; --action) {
    switch (between(0, 7)) {
      case 0:
      case 1:
        if (!power_cut) send_next_mail();
        break;
      case 2: {
        if (chance(0.5) && put_clock_back()) break;
        const int seconds = pick<int>({{2, 2}, {20, 2}, {300, 1}, {3600, 1}});
        clock_->advance_seconds(seconds);
        note("time passes: " + std::to_string(seconds) + " s");
        break;
      }
      case 3:
        if (!power_cut) user_acts();
        break;
      case 4:
        if (unreachable && chance(0.5)) {
          w_.proxy->set_unreachable(false);
          unreachable = false;
          note("the IMAP server is back");
        }
        if (smtp_unreachable && chance(0.5)) {
          w_.smtp->set_unreachable(false);
          smtp_unreachable = false;
          note("the SMTP server is back");
        }
        if (disk_full_ && chance(0.5)) lift_disk();
        break;
      case 5:
        if (chance(0.15)) delete_sent_folder();
        if (!hooked && removed_.empty() && chance(0.4)) remove_an_account();
        break;
      default:
        if (!run_until_quiet(chance(0.5), 1500ms)) note("still busy");
        break;
    }
  }
  if (!hooked && removed_.empty() && !killed_by_hook_ && chance(0.12)) remove_an_account();
  if (last && !power_cut) {
    for (int left = 10;
         left > 0 && std::any_of(mails_.begin(), mails_.end(),
                                 [&](const Mail& m) { return !m.sent && !removed_.count(m.user); });
         --left)
      send_next_mail();
  }
  if (hooked) {
    // Until the moment comes, or the work is done.
    (void)run_until_quiet(true, 3000ms);
  } else if (slow) {
    // Long enough for a mail to be tried a few times.
    (void)run_until_quiet(true, 8000ms);
  } else if (chance(0.5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 300)));
  }
  if (end == End::Quit && !killed_by_hook_) {
    note("quit");
    stop_child(SIGTERM);
  } else {
    note(killed_by_hook_ ? "killed at its moment" : "killed");
    stop_child(SIGKILL);
    if (power_cut) cut_power();
  }
  program_may_queue_ = false;
  smtp.set_hook(nullptr);
  w_.proxy->set_hook(nullptr);
  if (slow) {
    w_.smtp->set_slow_line(false);
    slow_lives_.emplace_back(life_began, Clock::now());
  }
  // The copy held on its way when the program was killed meets the next start; any other hold
  // that did not come to pass is let go.
  append_in_transit_ = hold_copy && w_.proxy->held() > 0;
  if (append_in_transit_) note("a copy's APPEND is still on its way");
  else w_.proxy->release_held();
  lift_disk();
}

bool Schedule::start_with_append_in_transit() {
  clock_->freeze(true);
  start_child(false);
  note("start, with a copy's APPEND on its way");
  if (!chance(0.75)) return false;
  // The user closes the window before it has landed: the flush at the exit keeps the start's
  // hold on the copies.
  note("quit");
  stop_child(SIGTERM);
  land_append_in_transit();
  return true;
}

void Schedule::land_append_in_transit() {
  if (child_) std::this_thread::sleep_for(std::chrono::milliseconds(between(0, 200)));
  w_.proxy->release_held();
  if (!w_.proxy->wait_for([&] { return w_.proxy->held() == 0; }, 60000))
    broke("a copy's APPEND let go on its way was not answered by the IMAP server in a minute");
  note("the copy's APPEND on its way has landed");
  append_in_transit_ = false;
  clock_->freeze(false);
}

void Schedule::remove_an_account() {
  // The account goes while one of its mails is being sent, if one is.
  const std::string& u = users_[between(0, 1)];
  for (int i = 0; i < 100; ++i) {
    bool sending = false;
    for (const auto& r : rows())
      sending |=
          r.account == u + "@example.test" &&
          (r.status == outbox_status::SENDING || r.status == outbox_status::DELIVERING);
    if (sending) break;
    std::this_thread::sleep_for(10ms);
  }
  std::string answer;
  if (tell_program({"remove_account", u + "@example.test", ""}, answer)) {
    if (answer != "ok" && disk_refusals_.empty())
      broke("removing the account " + u + " failed while the disk took every write: " +
            answer);
    // A removal told as failed (on a full disk) changed nothing: the account stays listed,
    // in the file too, with its rows and its mails, which go on as any others.
    if (answer != "ok") {
      note("the user removes the account " + u + ", which fails: " + answer);
      return;
    }
    removal_done_.insert(u);
    removed_.insert(u);
    std::erase_if(app().accounts,
                  [&](const Account& a) { return a.id == u + "@example.test"; });
    for (Mail& m : mails_) m.account_gone |= m.user == u;
    note("the user removes the account " + u);
  }
}

void Schedule::cut_power() {
  // The test's connection goes too (leaving the log as it is): a store is opened afresh after
  // a power cut.
  app_.reset();
  power_cuts_.push_back(Clock::now());
  test::power_cut::cut(w_.power_notes);
  note("the power fails");
}

// Every server works again: what was on its way lands first, then the program runs until
// nothing is due, and the user settles each row that waits for them.
void Schedule::heal() {
  if (disk_nearly_full_) make_room();
  claims_refused_in_life_ = false;
  if (append_in_transit_) land_append_in_transit();
  starttls_ = chance(0.3);
  w_.smtp->set_size_limit_before_tls(SIZE_MAX);
  w_.smtp->set_slow_line(false);
  w_.smtp->clear_faults();
  w_.smtp->set_unreachable(false);
  w_.smtp->set_size_limit(0);
  w_.proxy->clear_faults();
  w_.proxy->clear_search_faults();
  w_.proxy->set_unreachable(false);
  wait_for_servers();
  start_child(true);
  note("start, every server working");
  if (chance(0.3)) (void)put_clock_back();
  for (const auto& u : users_) {
    if (removed_.count(u) || known_password_[u] == server_password_[u]) continue;
    std::string answer;
    if (tell_program({"change_password", u + "@example.test", server_password_[u]}, answer) &&
        answer == "ok")
      known_password_[u] = server_password_[u];
    note("user enters the new password of " + u + ": " + answer);
  }
  for (int round = 0; round < 8; ++round) {
    if (!run_until_quiet(true, 60s)) {
      broke("rows still at work after a minute with every server working");
      break;
    }
    bool open = false;
    for (const auto& r : rows())
      open |= r.status == outbox_status::UNSURE || r.status == outbox_status::ERROR ||
              r.status == outbox_status::UNFILED || r.status == outbox_status::PASSWORD;
    if (!open) break;
    user_decides();
  }
  observe(rows());
  healed_ = true;
  stop_child(SIGKILL);
  note("end");
  wait_for_servers();
}

std::string Schedule::run() {
  log_ << "seed " << seed_ << ":\n";
  draw_mails();
  w_.smtp->clear_faults();
  w_.smtp->set_unreachable(false);
  w_.smtp->set_size_limit(0);
  w_.smtp->set_size_limit_before_tls(SIZE_MAX);
  w_.smtp->set_slow_line(false);
  w_.smtp->reset_records();
  w_.proxy->release_held();
  w_.proxy->clear_faults();
  w_.proxy->reset_counters();
  w_.proxy->set_unreachable(false);
  if (chance(0.25)) make_older_store();
  lay_out_faults();
  const int lives = between(1, 4);
  for (int life = 0; life < lives; ++life) live(life, life + 1 == lives);
  heal();
  note("checked");
  check();
  if (std::getenv("ORMEL_OUTBOX_VERBOSE")) std::printf("%s", log_.str().c_str());
  const std::string broken = broken_.str();
  return broken.empty() ? broken : broken + log_.str();
}

}  // namespace ormel::schedules_test
