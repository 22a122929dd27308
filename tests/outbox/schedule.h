#pragma once
// The random fault schedules of the outbox (schedules_test.cpp runs them): what a schedule
// shares between its parts. A schedule, drawn from a seed, runs the program's back end (in
// a process of its own, killed, quit and started again) against a fault SMTP server and a
// real Dovecot behind a fault IMAP proxy, then checks every mail against the servers' own
// record (schedule_check.cpp). The program's life in its process is schedule_life.cpp; the
// schedule itself, its faults and its user, schedule.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/fault_imap_proxy.h"
#include "support/fault_smtp_server.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace ormel::schedules_test {

// The variable that makes the test's program a life of the back end (its spec file).
inline constexpr const char* LIFE_VARIABLE = "ORMEL_OUTBOX_LIFE";
inline constexpr const char* LIFE_TEST =
    "OutboxSchedules.RandomFaultSchedulesKeepEveryMailAndItsCopy";

// Milliseconds of the program's clock in a file both processes map. The program's waits run it
// on a hundred times faster than real time, and the test moves it on and back. Its steady clock
// is each process's own, a hundred times faster than real time too (so the 5 s undo window is
// 50 ms of the test's). While the test holds it still (`freeze`), the program's waits take
// their real time and move it on no more: what is due by the calendar stays where it is.
class SharedClock final : public ormel::Clock {
 public:
  explicit SharedClock(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 2 * sizeof(int64_t)) != 0) throw std::runtime_error("clock file");
    void* p = ::mmap(nullptr, 2 * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("clock map");
    ms_ = static_cast<std::atomic<int64_t>*>(p);
    frozen_ = ms_ + 1;
  }
  ~SharedClock() override { ::munmap(ms_, 2 * sizeof(int64_t)); }
  int64_t now() const override { return ms_->load() / 1000; }
  void sleep_ms(int64_t ms) override {
    if (ms <= 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 10));
    if (!frozen_->load()) ms_->fetch_add(ms);
  }
  int64_t steady_ms() const override { return ormel::Clock::steady_ms() * 100; }
  int64_t now_ms() const { return ms_->load(); }
  void set_seconds(int64_t s) { ms_->store(s * 1000); }
  void advance_seconds(int64_t s) { ms_->fetch_add(s * 1000); }
  void freeze(bool still) { frozen_->store(still ? 1 : 0); }

 private:
  std::atomic<int64_t>* ms_ = nullptr;
  std::atomic<int64_t>* frozen_ = nullptr;
};

// Real milliseconds of the program's steady clock (SharedClock::steady_ms).
inline constexpr int64_t STEADY_SPEED = 100;

// One life of the program, in the child process the test started with LIFE_VARIABLE set:
// the program as it starts, with its outbox worker, until it is killed or quits (SIGTERM).
// Never returns.
[[noreturn]] void run_life(const char* spec_file);

// What the whole run shares: the servers.
struct World {
  test::TempDir root;
  std::unique_ptr<test::Dovecot> dovecot;
  std::unique_ptr<test::TrustTestCa> trust;
  std::unique_ptr<test::FaultSmtpServer> smtp;
  std::unique_ptr<test::FaultImapProxy> proxy;
  // Where the power-cut file system notes what the store's files held at their last sync
  // (support/power_cut.h); empty when this process could not take it, and no power fails.
  std::filesystem::path power_notes;
};

// One mail of a schedule, and what became of it.
struct Mail {
  int number = 0;
  std::string user;  // its account's login name
  std::string subject;
  std::vector<std::string> to;  // bare addresses, [0] its own (no other mail has it)
  size_t size = 0;              // about this many bytes
  std::filesystem::path file;   // attached, or empty
  int64_t id = 0;               // its outbox row
  std::string message_id;
  std::string raw;  // as queued
  // A row the older version left ("sending", "unconfirmed", "waiting", "queued", "error",
  // "password", "sent"), and whether the server had it then.
  std::string older;
  bool older_delivered = false;
  bool sent = false;             // queued (by send_email, or in the older store)
  // Queued by the program itself (the page's send), with its undo window in that life's memory:
  // the life, and the moment (real) before which it must not reach the server unless the
  // program quit meanwhile (its 5 s window, or a hold the program took).
  int undo_life = -1;
  std::chrono::steady_clock::time_point undo_until;
  bool taken_back = false;       // cancel_send gave it back
  bool account_gone = false;     // its account was removed
  bool said_arrived = false;     // the user took it off the list in doubt
  int sent_again = 0;            // "send again anyway" on it in doubt
  int sent_again_delivered = 0;  // ... of which when it had arrived (the user's own choice)
  int read_unfiled = 0;          // its row without a copy in Sent, read by the user
  // The SMTP server's count of connections at each "try again" of the user's on its row: a
  // connection from that index on may come of it.
  std::vector<int> retried_at;
  std::vector<std::chrono::steady_clock::time_point> retried_when;  // the same moments
  std::set<std::string> seen;    // the statuses its row was seen in
  std::set<std::string> errors;  // the texts its row was seen with
  std::string last_seen;         // the last of them
};

// The user's word to the program itself: what only its own state can take (a removed
// account, a new password). Handed over by a file and SIGUSR1; answered on its output.
struct UserCommand {
  // "remove_account", "change_password", "send_email" (the page's send, undo window and all)
  // or "hold_send" (the undo toast's pause)
  std::string command;
  std::string account;
  std::string password;
  std::string compose;  // send_email: the mail as the compose view hands it over (JSON)
  int64_t id = 0;       // hold_send: the row, and for how long
  int64_t seconds = 0;
};

// A period in which the disk refused the outbox's writes.
struct DiskRefusal {
  std::string what;  // a status whose mark is refused, or "every write"
  int life = 0;
};

class Schedule {
 public:
  Schedule(World& world, uint64_t seed);
  ~Schedule();

  // The two accounts' login names.
  static std::vector<std::string> users_of(uint64_t seed) {
    return {"a" + std::to_string(seed), "b" + std::to_string(seed)};
  }

  // Runs the schedule; empty when every check held, else what broke and the transcript.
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
  void note(const std::string& what);
  // A check that broke: said at the end with the transcript.
  void broke(const std::string& what);

  // ---- set-up ----
  void draw_mails();
  void write_file(Mail& m);
  void lay_out_faults();
  // What a real server says besides its replies, and its 5xx in the middle of the data: TLS
  // records of its own in many connections' data and after the end, and refusals in the data,
  // added to the plans.
  void lay_out_server_words(std::vector<test::SmtpFaultPlan>& plans);
  void make_older_store();
  // The store the older version left lies on a disk of its own with little room left (a large
  // mail in doubt among its rows), until the user makes room.
  void mount_nearly_full_disk();
  void make_room();
  // A write of the test's own to the store (the triggers through which the disk refuses the
  // outbox's writes) is no part of what the user's disk holds: on a disk left nearly full it
  // gets the room it needs, and the disk is then left with the room it had.
  void with_room(const std::function<void()>& write);
  // The store's name for a connection of the test's: through the power-cut file system.
  std::string store_name() const;

  // ---- the program ----
  void start_child(bool healing);
  // Ends the child with `sig` and checks how it ended: a kill must find it alive, a quit must
  // end it with status 0 within the quit's bounds. False (and broke) otherwise.
  bool stop_child(int sig);
  // The user's word to the program itself; whether it was taken (with `answer`).
  bool tell_program(const UserCommand& command, std::string& answer);
  // The user sends a mail from the page: queued by the program with its undo window, now and
  // then held a while (the undo toast's pause), while the computer's clock may be set on or
  // put back. False (nothing queued) when the program did not answer.
  bool send_through_program(Mail& m);
  // A write of the program's refused for want of room gives that room back: the disk's free
  // bytes now, against those before it.
  void check_room_given_back(uint64_t free_before, const std::string& what);
  // The user sends a mail larger than the nearly full disk has room for from the page; it is
  // refused.
  void send_larger_than_the_room();
  AppState& app();  // the page's side: the user's commands on the same store
  std::vector<probe::StoredOutboxRow> rows();
  void observe(const std::vector<probe::StoredOutboxRow>& rows);
  Mail* mail_of_row(int64_t id);
  // Lets the program work until nothing is due or under way; with `pass_time` the clock jumps
  // to the next row that waits. False when that did not come within `budget`.
  bool run_until_quiet(bool pass_time, std::chrono::milliseconds budget);
  // Waits until every connection the servers have open has ended: what was on its way landed.
  void wait_for_servers();

  // ---- a life ----
  void live(int life, bool last);
  // Now and then the server announces the largest mail it takes (SIZE), between the sizes of
  // the schedule's mails; else none.
  void announce_size_limit();
  // The user's "try again" on a row, noted with the server's count of connections.
  bool retry(Mail& m, int64_t id);
  void send_next_mail();
  void user_acts();
  void user_decides();
  void refuse_disk(int life);
  // The computer's clock is put back while the program runs and a row waits for its time, and
  // the outbox is watched until it is quiet: no row may be held longer than its wait. False
  // (nothing done) when no row waits.
  bool put_clock_back();
  void lift_disk();
  void delete_sent_folder();
  // The user removes an account (while one of its mails is being sent, if one is).
  void remove_an_account();
  void change_server_password();
  // The power fails: the program is gone, and the store's files are as their last sync left
  // them.
  void cut_power();
  // The start after a kill that left a copy's APPEND on its way: the calendar stands still
  // from before the start until the APPEND has landed (the program's hold on the copies it
  // found waits for it on that clock), and the life may quit at once while it is on its way.
  // Whether the life ended so.
  bool start_with_append_in_transit();
  void land_append_in_transit();
  void heal();

  // ---- the check ----
  void check();
  // The server's word and only its word ends the automatic tries: every 5xx ends them and is
  // told, TLS records of the server's own stop nothing, a mail larger than the server takes
  // never goes out. `told`: the failures the page heard of, by row.
  void check_server_words(const std::vector<test::FaultSmtpConnection>& connections,
                          const std::map<int64_t, std::vector<std::string>>& told);
  // The life a connection of the SMTP server's records belongs to.
  size_t life_of_connection(size_t index) const;
  // A mail the program queued goes to the server only after its undo window, on the program's
  // own clock, whatever the calendar did (unless the program quit meanwhile).
  void check_undo_windows(const std::vector<test::FaultSmtpConnection>& connections);
  std::map<std::string, int> delivered() const;  // kept by the SMTP server, by Message-ID

  World& w_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  std::filesystem::path dir_;
  std::vector<std::string> users_;
  std::map<std::string, std::string> server_password_;  // by user: what the servers take
  std::map<std::string, std::string> known_password_;   // by user: what the program was given
  std::map<std::string, int> password_changes_;         // by user
  std::set<std::string> removed_;                       // users whose account went
  std::set<std::string> removal_done_;                  // ... and the program said it was done
  std::unique_ptr<SharedClock> clock_;
  std::unique_ptr<test::ChildProcess> child_;
  std::atomic<pid_t> child_pid_{-1};
  std::atomic<bool> killed_by_hook_{false};
  int commands_ = 0;
  std::shared_ptr<AppState> app_;
  std::vector<Mail> mails_;
  std::vector<test::SmtpFaultPlan> smtp_faults_;
  std::vector<test::AppendFault> append_faults_;
  std::vector<DiskRefusal> disk_refusals_;
  std::optional<DiskRefusal> disk_full_;
  // The disk the store lies on when the older version left it nearly full, and whether it
  // still is.
  std::unique_ptr<test::SmallDisk> disk_;
  bool disk_nearly_full_ = false;
  // A claim may have been refused in this life (the disk refused it, or had no room): a row it
  // holds waits for its next try, however its time reads.
  bool claims_refused_in_life_ = false;
  // Due rows seen while the claim was refused, with the program at work (id → first and last
  // time, real), and those seen so for long enough that the program must have told of them.
  std::map<int64_t,
           std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
      unclaimed_;
  std::set<int64_t> unannounced_;
  std::vector<std::string> sent_folders_gone_;  // by user, the Sent folders renamed away
  int lives_ = 0;
  int quits_ = 0;
  // The SMTP server's count of connections as each life started, and how each ended ("kill",
  // "quit", or "heal" for the last, which settles everything first).
  std::vector<int> life_first_connection_;
  std::vector<std::string> life_ends_;
  // The SMTP server's count of connections as each quit was asked for (none: killed): a
  // connection from there on is the quit's flush.
  std::map<size_t, int> life_quit_connection_;
  // This life's program may be told to queue mails (its end is no power cut, which would take
  // its writes back).
  bool program_may_queue_ = false;
  // The accounts' SMTP server is reached with STARTTLS on port 587 in this life.
  bool starttls_ = false;
  // Lives on a line too slow for the data, each from its start to its end (real time).
  std::vector<std::pair<std::chrono::steady_clock::time_point,
                        std::chrono::steady_clock::time_point>>
      slow_lives_;
  // The last life was killed as a copy's APPEND was held on its way to the server.
  bool append_in_transit_ = false;
  // When the power failed (real time).
  std::vector<std::chrono::steady_clock::time_point> power_cuts_;
  bool healed_ = false;
  std::ostringstream log_;
  std::ostringstream broken_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

}  // namespace ormel::schedules_test
