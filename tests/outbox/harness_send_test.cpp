// Sending as the page does it, through the harness with its real worker threads and clock,
// against a real Dovecot and a real SMTP server (aiosmtpd): the undo window, the delivered
// bytes, the copy in Sent, a process killed in the middle of a send, and the memory a large
// attachment takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "outbox/texts.h"
#include "platform/secret_store.h"
#include "smtp/smtp_text.h"
#include "store/database.h"
#include "store/probe/probe.h"
#include "store/texts.h"
#include "support/dovecot.h"
#include "support/harness_client.h"
#include "support/pausing_relay.h"
#include "support/power_cut.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

using namespace std::chrono_literals;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  throw std::runtime_error("no " + field);
}

// The peak resident memory of `pid` starts again from what it holds now.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// A sparse file of `size` bytes with a text at its start and one at its end.
std::string large_file(const std::filesystem::path& path, size_t size) {
  const std::string head = "Början av filen.";
  const std::string tail = "Slutet av filen.";
  std::string content(size, '\0');
  content.replace(0, head.size(), head);
  content.replace(size - tail.size(), tail.size(), tail);
  {
    std::ofstream out(path, std::ios::binary);
    out << head;
  }
  std::filesystem::resize_file(path, size);
  std::fstream(path, std::ios::binary | std::ios::in | std::ios::out)
      .seekp(static_cast<std::streamoff>(size - tail.size()))
      .write(tail.data(), static_cast<std::streamsize>(tail.size()));
  return content;
}

// The base64 lines of the attachment named `name` in `message`, joined without line ends
// (Dovecot keeps its maildir files with bare line feeds).
std::string attachment_base64(const std::string& message, const std::string& name) {
  size_t at = message.find("filename=" + name);
  if (at == std::string::npos) return "";
  const bool crlf = message.find("\r\n", at) != std::string::npos;
  at = message.find(crlf ? "\r\n\r\n" : "\n\n", at) + (crlf ? 4 : 2);
  const size_t end = message.find(crlf ? "\r\n--" : "\n--", at);
  std::string out;
  for (char c : message.substr(at, end - at))
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// The keyring is shared by parallel test processes: an address of this process's own.
const std::string ADDR = "eva-" + std::to_string(::getpid()) + "@example.test";
const std::string PW = "eva-lösen";

class HarnessSending : public ::testing::Test {
 protected:
  void SetUp() override {
    ORMEL_REQUIRE_TEST_NETNS();
    test::DovecotOptions imap;
    imap.users = {{ADDR, PW}};
    dovecot_ = std::make_unique<test::Dovecot>(imap);
    dovecot_->start();
    trust_ = std::make_unique<test::TrustTestCa>();
  }

  void TearDown() override {
    harness_.reset();
    if (test::in_test_netns()) (void)SecretServiceStore().remove(APP_IDENTIFIER, ADDR);
  }

  void start_smtp(int data_delay_ms = 0) {
    test::SmtpServerOptions options;
    options.users = {{ADDR, PW}};
    options.data_delay_ms = data_delay_ms;
    smtp_ = std::make_unique<test::SmtpServer>(options);
    smtp_->start();
  }

  test::HarnessClient& start_harness(std::vector<std::string> extra_args = {}) {
    harness_.reset();
    harness_ = std::make_unique<test::HarnessClient>(
        test::HarnessOptions{.data_dir = dir_ / "data", .workers = true,
                             .memory_credentials = false, .extra_args = std::move(extra_args)});
    return *harness_;
  }

  void add_account() {
    auto a = harness_->call("add_account", {{"name", "Eva"},
                                            {"email", ADDR},
                                            {"password", PW},
                                            {"servers", {{"imap_host", "localhost"},
                                                         {"imap_port", 993},
                                                         {"smtp_host", "localhost"},
                                                         {"smtp_port", 465}}}});
    ASSERT_TRUE(a.ok) << dump_compact(*a.err);
  }

  Json compose(const std::string& subject) {
    return {{"account", ADDR}, {"to", "Bo <bo@example.test>"}, {"subject", subject}, {"body", "Hej!"}};
  }

  int64_t send(const std::string& subject) {
    auto a = harness_->call("send_email", {{"compose", compose(subject)}});
    if (!a.ok) throw std::runtime_error("send_email: " + dump_compact(*a.err));
    if (!a.ok->is_number_integer()) throw std::runtime_error("not a number: " + dump_compact(*a.ok));
    return a.ok->get<int64_t>();
  }

  // An outbox row, read from the harness's database file beside it; none when it is gone.
  std::optional<probe::StoredOutboxRow> row(int64_t id) {
    auto db = Database::open((dir_ / "data" / "ormel.db").string());
    if (!db) throw std::runtime_error(db.error().message);
    return probe::outbox_row(*db, id);
  }

  // Waits for a "sent" event with this id.
  bool wait_sent(int64_t id, std::chrono::seconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const Json& e : harness_->events())
        if (e["event"] == "sent" && e["payload"] == id) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The ways a start lists no account though none was removed: a file it cannot read (a
  // byte-order mark before it; kept as it is) and no file at all.
  struct UnlistingFile {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
  };
  static std::vector<UnlistingFile> unlisting_files(const std::string& accounts) {
    return {{"a byte-order mark", "\xEF\xBB\xBF" + accounts}, {"no file", std::nullopt}};
  }
  static void put_accounts_file(const std::filesystem::path& file, const UnlistingFile& c) {
    if (c.bytes) {
      test::write_file(file, *c.bytes);
    } else {
      std::filesystem::remove(file);
    }
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::seconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  test::TempDir dir_;
  std::unique_ptr<test::Dovecot> dovecot_;
  std::unique_ptr<test::SmtpServer> smtp_;
  std::unique_ptr<test::TrustTestCa> trust_;
  std::unique_ptr<test::HarnessClient> harness_;
};

TEST_F(HarnessSending, DeliveredAfterTheUndoWindowAndCancelledWithinIt) {
  start_smtp();
  start_harness();
  add_account();

  auto started = std::chrono::steady_clock::now();
  int64_t id = send("Hej Bo");
  const auto stored = row(id);
  const std::optional<std::string> raw = stored ? std::optional(stored->raw) : std::nullopt;
  ASSERT_TRUE(raw);
  ASSERT_TRUE(wait_sent(id));
  // Due five whole seconds of the clock after the call: at least four seconds of real time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4000ms);
  auto delivered = smtp_->deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].data, *raw);
  EXPECT_EQ(delivered[0].rcpt_to, std::vector<std::string>{"bo@example.test"});
  // The row goes once the copy is in Sent.
  EXPECT_TRUE(eventually([&] { return !row(id); }));
  bool outbox_event = false;
  for (const Json& e : harness_->events()) outbox_event |= e["event"] == "outbox";
  EXPECT_TRUE(outbox_event);
  EXPECT_TRUE(eventually([&] { return dovecot_->uids(ADDR, "Sent").size() == 1; }));
  EXPECT_NE(dovecot_->fetch(ADDR, "flags", "Sent").find("\\Seen"), std::string::npos);
  auto contacts = harness_->call("suggest_contacts", {{"account", ADDR}, {"q", "bo"}});
  ASSERT_TRUE(contacts.ok);
  EXPECT_EQ(dump_compact(*contacts.ok), R"([{"name":"Bo","addr":"bo@example.test"}])");

  // Taken back within the window: the Compose comes back and is never sent. A later message
  // is, and passes go in id order, so the cancelled one would have gone first.
  int64_t undone = send("Ångra mig");
  auto cancelled = harness_->call("cancel_send", {{"id", undone}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ((*cancelled.ok)["subject"], "Ångra mig");
  EXPECT_EQ((*cancelled.ok)["account"], ADDR);
  auto listed = harness_->call("outbox_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(dump_compact(*listed.ok), "[]");
  int64_t later = send("Senare");
  ASSERT_TRUE(wait_sent(later));
  delivered = smtp_->deliveries();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_NE(delivered[1].data.find("Subject: Senare"), std::string::npos);
}

// Killed while the server held its answer to the message's end: the server has the message,
// so the next start neither sends it again nor forgets it. It lists it as in doubt with the
// reason, for the user to decide; "send again anyway" delivers it a second time on the user's
// word only.
TEST_F(HarnessSending, KilledWhileTheEndsAnswerIsAwaitedLeavesTheMailInDoubt) {
  start_smtp(/*data_delay_ms=*/4000);
  start_harness();
  add_account();
  int64_t id = send("Mitt i");
  // The server has the message but has not answered yet.
  ASSERT_TRUE(eventually([&] { return smtp_->deliveries().size() == 1; }));
  harness_->kill_hard();
  auto left = row(id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, "delivering");

  start_harness();
  auto listed = harness_->call("outbox_list");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.ok->size(), 1u);
  EXPECT_EQ((*listed.ok)[0]["status"], "unsure");
  EXPECT_EQ((*listed.ok)[0]["error"], SEND_IN_DOUBT_AT_START_MESSAGE);
  // The worker's passes leave it alone (each 700 ms; a few seconds of them).
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_FALSE(harness_->call("cancel_send", {{"id", id}}).ok->is_object());

  ASSERT_TRUE(harness_->call("retry_send", {{"id", id}}).ok);
  ASSERT_TRUE(wait_sent(id));
  auto delivered = smtp_->deliveries();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].data, delivered[1].data);
  EXPECT_TRUE(eventually([&] { return !row(id); }));
}

// The power fails at once after the message's end went out, while the server's reply is
// awaited, or after the server's acceptance was told: what the store had not synced to the
// disk is lost (the store's own setting leaves commits in its log unsynced), but the mark
// before the end and the acceptance were synced before they counted. So the next start finds
// the mail in doubt, never sent again by itself, or delivered, never in doubt. (The row itself
// is on the disk as a checkpoint of the store leaves it a moment after the send.)
TEST_F(HarnessSending, PowerCutAfterTheEndWentOutKeepsTheMarkAndTheAcceptance) {
  struct Case {
    const char* what;
    int data_delay_ms;
    const char* status_on_disk;
    const char* status_after_start;
  };
  const Case cases[] = {
      {"the reply awaited", 4000, "delivering", "unsure"},
      {"the acceptance told", 0, "sent", nullptr},
  };
  const auto notes = dir_ / "power-notes";
  test::power_cut::install(notes, /*as_default=*/false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::remove_all(notes);
    if (!dovecot_->running()) dovecot_->start();
    start_smtp(c.data_delay_ms);
    start_harness({"--power-cut-notes", notes.string()});
    add_account();
    // No copy is filed meanwhile: the row stays as the send leaves it.
    dovecot_->stop();
    int64_t id = send("Strömavbrott");
    test::power_cut::checkpoint(dir_ / "data" / "ormel.db");
    if (c.data_delay_ms) {
      ASSERT_TRUE(eventually([&] { return smtp_->deliveries().size() == 1; }));
    } else {
      ASSERT_TRUE(wait_sent(id));
    }
    harness_->kill_hard();
    test::power_cut::cut(notes);
    auto left = row(id);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, c.status_on_disk);

    start_harness();
    auto listed = harness_->call("outbox_list");
    ASSERT_TRUE(listed.ok);
    if (c.status_after_start) {
      ASSERT_EQ(listed.ok->size(), 1u);
      EXPECT_EQ((*listed.ok)[0]["status"], c.status_after_start);
    } else {
      EXPECT_EQ(listed.ok->size(), 0u);
    }
    // The worker's passes leave it alone (each 700 ms; a few seconds of them).
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(smtp_->deliveries().size(), 1u);
    harness_.reset();
  }
}

// A start that cannot read the accounts file (a byte-order mark before it: kept as it is) or
// finds none lists no account; that says nothing of a removal. A delivered mail whose copy is
// still to be filed keeps its row, waiting, past the start's hold on copies, and once the
// account is listed again its copy goes into Sent and the row goes.
TEST_F(HarnessSending, DeliveredMailsCopyWaitsWhileTheAccountsFileCannotBeRead) {
  start_smtp();
  start_harness();
  add_account();
  const auto file = dir_ / "data" / ACCOUNTS_FILE_NAME;
  const std::string accounts = test::read_file(file);
  // No copy can be filed meanwhile.
  dovecot_->stop();
  const int64_t id = send("Kopian väntar");
  ASSERT_TRUE(wait_sent(id));
  harness_->kill_hard();
  ASSERT_TRUE(row(id));
  ASSERT_EQ(row(id)->status, "sent");
  dovecot_->start();

  for (const UnlistingFile& c : unlisting_files(accounts)) {
    SCOPED_TRACE(c.what);
    put_accounts_file(file, c);
    start_harness();
    auto listed = harness_->call("get_accounts");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(dump_compact(*listed.ok), "[]");
    // The start holds the copies a little; once that hold is over their steps come due, and
    // the copy is put off again, untried.
    const auto at_start = row(id);
    ASSERT_TRUE(at_start);
    ASSERT_TRUE(eventually([&] {
      auto r = row(id);
      return !r || r->send_after > at_start->send_after;
    }, 60s));
    auto kept = row(id);
    ASSERT_TRUE(kept) << "the row went with the account only unlisted";
    EXPECT_EQ(kept->status, "sent");
    EXPECT_EQ(kept->tries, at_start->tries);
    harness_->kill_hard();
    EXPECT_TRUE(dovecot_->uids(ADDR, "Sent").empty());
    if (c.bytes) {
      EXPECT_EQ(test::read_file(file), *c.bytes);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }

  // The account is back: its copy is filed, once, and the row goes.
  test::write_file(file, accounts);
  start_harness();
  EXPECT_TRUE(eventually([&] { return !row(id); }, 60s));
  EXPECT_EQ(dovecot_->uids(ADDR, "Sent").size(), 1u);
}

// A mail still to be sent when the accounts file cannot be read (a byte-order mark before it)
// or is missing: its account is not listed, and no removal of it is on record. The mail waits,
// untried and with no red notice, saying why; once the account is listed again it goes, once.
TEST_F(HarnessSending, QueuedMailWaitsWhileTheAccountsFileCannotBeRead) {
  start_smtp();
  start_harness();
  add_account();
  const auto file = dir_ / "data" / ACCOUNTS_FILE_NAME;
  const std::string accounts = test::read_file(file);
  // Killed within its undo window: the mail is queued at the next start.
  const int64_t id = send("Väntar på kontot");
  harness_->kill_hard();
  ASSERT_TRUE(row(id));
  ASSERT_EQ(row(id)->status, "queued");

  for (const UnlistingFile& c : unlisting_files(accounts)) {
    SCOPED_TRACE(c.what);
    put_accounts_file(file, c);
    start_harness();
    ASSERT_TRUE(eventually([&] {
      auto r = row(id);
      return r && r->status == "waiting";
    }, 60s)) << (row(id) ? row(id)->status + ": " + row(id)->error : "gone");
    const auto waiting = row(id);
    EXPECT_EQ(waiting->error, SEND_ACCOUNT_UNLISTED_MESSAGE);
    EXPECT_EQ(waiting->tries, 0);
    for (const Json& e : harness_->events()) EXPECT_NE(e["event"], "send-failed") << dump_compact(e);
    harness_->kill_hard();
    EXPECT_TRUE(smtp_->deliveries().empty());
  }

  // The account is back: the mail goes, once.
  test::write_file(file, accounts);
  start_harness();
  ASSERT_TRUE(wait_sent(id, 60s));
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
}

// The program killed at each step of a send with a 6 MB attachment, then started again: the
// message is delivered exactly once and filed in Sent exactly once, every time. The one moment
// SMTP itself cannot tell apart (the final "." written, the server's 250 not yet read) leaves
// the mail in doubt after the start; the user says it arrived, and its copy is filed.
TEST_F(HarnessSending, KilledAtEveryStepOfASendDeliversOnceAndFilesOnce) {
  // The servers are reached through relays that can stop the bytes at the right moment.
  test::PausingRelay smtp_relay(587);
  test::PausingRelay imap_relay(test::Dovecot::kImapsPort);
  const auto attachment = dir_ / "bilaga.bin";
  {
    std::mt19937 random(26);
    // Larger than the systems on both sides of a held connection can take in (the sender's
    // send buffer grows to 4 MB here), so a send held after its first MiB is really held in
    // the middle of its data and has not written its end.
    std::string bytes(6 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(attachment, std::ios::binary) << bytes;
  }
  start_smtp();
  start_harness();
  auto added = harness_->call("add_account", {{"name", "Eva"},
                                              {"email", ADDR},
                                              {"password", PW},
                                              {"servers", {{"imap_host", "127.0.0.1"},
                                                           {"imap_port", imap_relay.port()},
                                                           {"smtp_host", "127.0.0.1"},
                                                           {"smtp_port", smtp_relay.port()}}}});
  ASSERT_TRUE(added.ok) << dump_compact(*added.err);

  const auto copies_in_sent = [&](const std::string& subject) {
    const std::string headers = dovecot_->fetch(ADDR, "hdr", "Sent");
    int n = 0;
    for (size_t at = headers.find("Subject: " + subject + "\n"); at != std::string::npos;
         at = headers.find("Subject: " + subject + "\n", at + 1))
      ++n;
    return n;
  };
  const auto sending = [&](int64_t id, const char* status) {
    return [&, id, status] {
      auto r = row(id);
      return r && r->status == status;
    };
  };

  struct Step {
    const char* name;
    test::SmtpServerOptions smtp;                // the SMTP server for this step
    std::function<void()> arm;                   // before the send
    std::function<bool(int64_t id)> reached;     // the moment to kill
    const char* status_at_kill;                  // the row then
    bool in_doubt = false;                       // the start finds it in doubt
  };
  const size_t MiB = 1 << 20;
  std::vector<Step> steps;
  steps.push_back({"before DATA", {}, [&] { smtp_relay.hold_download_after_upload(0); },
                   [&](int64_t) { return smtp_relay.wait_holding(); }, "sending"});
  steps.push_back({"during DATA", {}, [&] { smtp_relay.hold_upload_after(MiB); },
                   [&](int64_t) { return smtp_relay.wait_holding(); }, "sending"});
  test::SmtpServerOptions answer_late;
  answer_late.data_delay_ms = 3000;
  steps.push_back({"between the final dot and the 250", answer_late, [] {},
                   [&](int64_t) { return eventually([&] { return smtp_->deliveries().size() == 1; }); },
                   "delivering", true});
  steps.push_back({"after the 250", {}, [&] { imap_relay.hold_download_after_upload(0); },
                   [&](int64_t id) { return eventually(sending(id, "sent")); }, "sent"});
  test::SmtpServerOptions quit_late;
  quit_late.quit_delay_ms = 20000;
  steps.push_back({"during QUIT", quit_late, [] {},
                   [&](int64_t) { return eventually([&] { return smtp_->quits_held() == 1; }); },
                   "sent"});
  steps.push_back({"during the APPEND to Sent", {}, [&] { imap_relay.hold_upload_after(MiB); },
                   [&](int64_t) { return imap_relay.wait_holding(); }, "sent"});
  std::string subject_now;
  steps.push_back({"after the APPEND, before its answer", {},
                   [&] { imap_relay.hold_download_after_upload(3 * MiB); },
                   [&](int64_t) { return eventually([&] { return copies_in_sent(subject_now) == 1; }); },
                   "sent"});

  int number = 0;
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.smtp.users = {{ADDR, PW}};
    smtp_.reset();
    smtp_ = std::make_unique<test::SmtpServer>(step.smtp);
    smtp_->start();
    subject_now = "Steg " + std::to_string(++number);
    // Counting starts with this send (the last restart filed a copy through the relay too).
    smtp_relay.reset();
    imap_relay.reset();
    step.arm();
    Json compose = {{"account", ADDR}, {"to", "Bo <bo@example.test>"}, {"subject", subject_now},
                    {"body", "Hej!"}, {"attachments", {attachment.string()}}};
    auto sent = harness_->call("send_email", {{"compose", compose}});
    ASSERT_TRUE(sent.ok) << dump_compact(*sent.err);
    const int64_t id = sent.ok->get<int64_t>();
    ASSERT_TRUE(step.reached(id));
    harness_->kill_hard();
    auto left = row(id);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->status, step.status_at_kill);
    smtp_relay.reset();
    imap_relay.reset();

    start_harness();
    if (step.in_doubt) {
      ASSERT_TRUE(eventually(sending(id, "unsure")));
      ASSERT_TRUE(harness_->call("mark_sent", {{"id", id}}).ok);
    }
    EXPECT_TRUE(eventually([&] { return !row(id) && copies_in_sent(subject_now) >= 1; }, 60s));
    EXPECT_EQ(smtp_->deliveries().size(), 1u);
    EXPECT_EQ(copies_in_sent(subject_now), 1);
  }
}

// A file far larger than may be sent is saved as a draft without ever lying whole in the
// harness's memory: it streams from the file into the message and the message to Dovecot. A
// send with a large file holds well below the copies it once made.
TEST_F(HarnessSending, LargeAttachmentsAreNeverHeldWholeInMemory) {
  start_smtp();
  start_harness();
  add_account();
  const pid_t pid = harness_->pid();

  // Smaller under ASan, where no peak is measured and every byte is slow.
#ifndef ORMEL_ASAN
  constexpr size_t DRAFT_FILE = size_t{32} << 20;
  constexpr size_t SEND_FILE = size_t{20} << 20;
#else
  constexpr size_t DRAFT_FILE = size_t{8} << 20;
  constexpr size_t SEND_FILE = size_t{4} << 20;
#endif
  const std::string draft_bytes = large_file(dir_ / "film.bin", DRAFT_FILE);
  Json draft = compose("Stor film");
  draft["attachments"] = Json::array({(dir_ / "film.bin").string()});
  long before = status_kib(pid, "VmRSS");
  reset_peak(pid);
  auto saved = harness_->call("save_draft", {{"compose", draft}}, 120s);
  ASSERT_TRUE(saved.ok) << dump_compact(*saved.err);
  const long draft_growth = status_kib(pid, "VmHWM") - before;

  ASSERT_EQ(dovecot_->uids(ADDR, "Drafts").size(), 1u);
  std::string stored;
  for (const char* sub : {"cur", "new"}) {
    for (const auto& e : std::filesystem::directory_iterator(dovecot_->maildir(ADDR, "Drafts") / sub)) {
      std::ifstream in(e.path(), std::ios::binary);
      stored.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_TRUE(attachment_base64(stored, "film.bin") == base64_encode(draft_bytes))
      << "the stored draft does not hold the file";

  // Sending, within the limit.
  const std::string send_bytes = large_file(dir_ / "bild.bin", SEND_FILE);
  Json mail = compose("Stor bild");
  mail["attachments"] = Json::array({(dir_ / "bild.bin").string()});
  before = status_kib(pid, "VmRSS");
  reset_peak(pid);
  auto queued = harness_->call("send_email", {{"compose", mail}});
  ASSERT_TRUE(queued.ok) << dump_compact(*queued.err);
  // 20 MiB through TLS to a Python server: on a busy machine that takes longer than a small
  // mail (the time only guards against a hang, as for the draft above).
  ASSERT_TRUE(wait_sent(queued.ok->get<int64_t>(), 120s));
  const long send_growth = status_kib(pid, "VmHWM") - before;
  auto delivered = smtp_->deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(attachment_base64(delivered[0].data, "bild.bin") == base64_encode(send_bytes))
      << "the delivered mail does not hold the file";

#ifndef ORMEL_ASAN
  // Holding the draft's file even once would pass this; it took five times its size.
  EXPECT_LT(draft_growth, 16 * 1024) << "KiB";
  // The database builds the row with the message in it (about 27 MiB, twice over), and again
  // when the server's acceptance marks it as sent (the row keeps the bytes for the copy in
  // Sent), and the pass holds the message once; the send took five copies of it.
  EXPECT_LT(send_growth, 120 * 1024) << "KiB";
#else
  (void)draft_growth;
  (void)send_growth;
#endif
}

}  // namespace
}  // namespace ormel
