// One life of the program in a schedule: the child process the test starts again after each
// kill or quit. The program as it starts (setup_app: the store prepared and migrated, the rows a
// killed process left settled) with the outbox worker; SIGTERM is the exit as the window's quit
// makes it, SIGUSR1 the user's word on what only the program's own state can take.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/passwords.h"
#include "app/setup.h"
#include "compose/compose.h"
#include "outbox/flush.h"
#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "outbox/schedule.h"
#include "outbox/smtp_transport.h"
#include "setup/account_changes.h"
#include "state/app_state.h"
#include "store/outbox.h"
#include "support/power_cut.h"
#include "support/state_fixture.h"
#include "util/json.h"

namespace ormel::schedules_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Events as JSON lines appended to a file, one write each, with the moment (the steady clock's
// nanoseconds, which the test's process shares) at which each was emitted.
class FileEventSink final : public EventSink {
 public:
  explicit FileEventSink(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  void emit(const std::string& name, const std::string& payload_json) override {
    const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           Clock::now().time_since_epoch())
                           .count();
    const std::string line = "{\"event\":" + dump_compact(Json(name)) +
                             ",\"payload\":" + payload_json + ",\"at\":" + std::to_string(at) +
                             "}\n";
    (void)!::write(fd_, line.data(), line.size());
  }

 private:
  int fd_;
};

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

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The page's send: the mail queued by this process, with its undo window in this process's
// memory; "ok ID" (its bytes as queued in queued-N.eml beside the command) or the error.
std::string queue_mail(AppState& state, const Json& c, const std::filesystem::path& dir) {
  auto compose = deserialize_compose_json(c["compose"].get<std::string>());
  if (!compose) return "the mail cannot be read: " + compose.error();
  auto id = send_email(state, *compose);
  if (!id) return id.error().message;
  std::optional<std::string> raw;
  {
    std::lock_guard lock(state.db_mutex);
    auto read = outbox_raw(state.db, *id);
    if (read) raw = std::move(*read);
  }
  if (!raw) return "the queued mail cannot be read back";
  std::ofstream(dir / ("queued-" + std::to_string(c["n"].get<int>()) + ".eml"), std::ios::binary)
      << *raw;
  return "ok " + std::to_string(*id);
}

// The user's commands, one per SIGUSR1, each answered with "done N" and what came of it.
void take_commands(std::shared_ptr<AppState> state, std::filesystem::path file) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  for (;;) {
    int sig = 0;
    if (sigwait(&usr1, &sig) != 0) continue;
    std::ifstream in(file);
    const Json c = Json::parse(in, nullptr, false);
    if (c.is_discarded()) continue;
    const std::string command = c["command"].get<std::string>();
    const std::string account = c["account"].get<std::string>();
    std::string answer = "ok";
    Status done;
    if (command == "remove_account") {
      done = remove_account(*state, account);
    } else if (command == "change_password") {
      done = change_password(*state, account, c["password"].get<std::string>());
    } else if (command == "send_email") {
      answer = queue_mail(*state, c, file.parent_path());
    } else if (command == "hold_send") {
      auto held = hold_send(*state, c["id"].get<int64_t>(), c["seconds"].get<int64_t>());
      if (held) answer = *held ? "ok held" : "ok not queued";
      else done = held.take_error();
    }
    say("done " + std::to_string(c["n"].get<int>()) + " " +
        (done.ok() ? answer : done.error().message));
  }
}

}  // namespace

[[noreturn]] void run_life(const char* spec_file) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::ifstream in(spec_file);
  const Json spec = Json::parse(in);
  const std::filesystem::path dir = spec["dir"].get<std::string>();
  // Every write of the store noted, so that the test can cut the power after a kill.
  if (const std::string notes = spec["power_notes"].get<std::string>(); !notes.empty())
    test::power_cut::install(notes);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);  // every thread started below inherits it

  auto credentials = std::make_shared<MemoryCredentialStore>();
  std::vector<Account> accounts;
  for (const Json& a : spec["accounts"]) {
    const std::string user = a["user"].get<std::string>();
    Account account = test::imap_account(user + "@example.test", "127.0.0.1",
                                         a["imap_port"].get<uint16_t>(), user);
    account.name = user;
    account.smtp_host = "127.0.0.1";
    account.smtp_port = spec["smtp_port"].get<uint16_t>();
    accounts.push_back(account);
    (void)credentials->store(APP_IDENTIFIER, account.id, a["password"].get<std::string>());
  }
  ShellServices services;
  services.data_dir = dir / "data";
  services.events = std::make_shared<FileEventSink>(dir / "events.jsonl");
  services.credentials = credentials;
  services.clock = std::make_shared<SharedClock>(dir / "clock");
  services.start_workers = false;
  auto setup = setup_app(services);
  if (!setup || !setup->state) {
    std::fprintf(stderr, "start-up failed: %s\n",
                 setup ? "another copy runs" : setup.error().message.c_str());
    std::fflush(stderr);
    _exit(3);
  }
  std::shared_ptr<AppState> state = setup->state;
  {
    std::unique_lock lock(state->accounts_mutex);
    state->accounts = accounts;
  }
  outbox_memory(*state).smtp_bounds = bounds_from(spec["bounds"]);
  std::thread(run_outbox_worker, state).detach();
  std::thread(take_commands, state, dir / "command.json").detach();
  say("ready");

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int sig = 0;
  sigwait(&term, &sig);
  // The window's quit: the flush on a thread of its own, waited for at most 25 s, longer while
  // a reply to a message's end is awaited, up to 60 s. The sessions of a schedule have bounds
  // far below those, so a flush still at work when they run out hangs: the life says so with
  // status 4 instead of ending as the program does then.
  state->quitting = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([state, done] {
    flush_queues_thread(state);
    done->store(true);
  }).detach();
  const auto start = Clock::now();
  while (!done->load() && Clock::now() - start < 25s) std::this_thread::sleep_for(10ms);
  while (!done->load() && outbox_awaits_reply(*state) && Clock::now() - start < 60s)
    std::this_thread::sleep_for(10ms);
  std::fflush(stdout);
  // Worker threads still use the shared state: no static destructors, as in the program.
  _exit(done->load() ? 0 : 4);
}

}  // namespace ormel::schedules_test
