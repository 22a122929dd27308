// What a schedule checks once the servers have taken everything still on its way: every mail
// against the servers' own record (what the SMTP server stored, what Dovecot holds in each
// account's Sent), and every state the program showed against what the servers did.
#include <algorithm>
#include <chrono>
#include <fstream>

#include "accounts/texts.h"
#include "mime/headers.h"
#include "outbox/schedule.h"
#include "outbox/texts.h"
#include "store/outbox.h"
#include "store/texts.h"
#include "sync/texts.h"
#include "util/json.h"

namespace ormel::schedules_test {
namespace {

using test::AppendFault;
using test::SmtpFault;

// The fixed start of a text with a {} in it.
std::string start_of(const char* text) {
  const std::string s(text);
  return s.substr(0, s.find("{}"));
}

bool starts_with(const std::string& s, const std::string& start) { return s.rfind(start, 0) == 0; }

// Line ends as a maildir keeps them may differ; the bytes of the lines may not.
std::string lines_of(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// The messages in a folder of a user's maildir (none when it is not there).
std::vector<std::string> folder_messages(test::Dovecot& dovecot, const std::string& user,
                                         const std::string& folder) {
  std::vector<std::string> out;
  const auto dir = dovecot.maildir(user, folder);
  for (const char* sub : {"cur", "new"}) {
    if (!std::filesystem::exists(dir / sub)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir / sub)) {
      std::ifstream in(e.path(), std::ios::binary);
      out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

struct Event {
  std::string name;
  Json payload;
  std::chrono::steady_clock::time_point at;  // when the program emitted it
};

}  // namespace

std::map<std::string, int> Schedule::delivered() const {
  std::map<std::string, int> kept;
  for (const auto& m : w_.smtp->messages())
    if (m.kept) ++kept[message_id_of(m.data)];
  return kept;
}

void Schedule::check() {
  auto fail = [&](const Mail& m, const std::string& what) { broke(m.subject + ": " + what); };
  const auto kept = delivered();
  const auto connections = w_.smtp->connection_records();
  const auto appends = w_.proxy->append_records();
  std::vector<Event> events;
  {
    std::ifstream in(dir_ / "events.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      Json e = Json::parse(line, nullptr, false);
      if (!e.is_discarded())
        events.push_back({e["event"].get<std::string>(), e["payload"],
                          std::chrono::steady_clock::time_point(
                              std::chrono::nanoseconds(e["at"].get<int64_t>()))});
    }
  }
  // What each account's Sent holds, and the Sent folders deleted on the server: (folder,
  // message) each.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sent_of;
  for (const auto& u : users_) {
    for (auto& text : folder_messages(*w_.dovecot, u, "Sent"))
      sent_of[u].emplace_back("Sent", std::move(text));
    for (const auto& gone : sent_folders_gone_) {
      if (!starts_with(gone, u + "/")) continue;
      const std::string folder = gone.substr(u.size() + 1);
      for (auto& text : folder_messages(*w_.dovecot, u, folder))
        sent_of[u].emplace_back(folder, std::move(text));
    }
  }
  // The servers' record, for the transcript.
  for (size_t i = 0; i < connections.size(); ++i) {
    const auto& c = connections[i];
    std::ostringstream line;
    line << "smtp connection " << i + 1 << ": " << test::smtp_fault_name(c.plan.fault);
    if (!c.user.empty()) line << ", " << c.user << (c.auth_refusals ? " refused" : "");
    if (!c.rcpt_to.empty()) line << ", to " << c.rcpt_to[0];
    if (c.refusal) line << ", refused " << c.refusal;
    if (c.data_begun) line << ", data";
    if (c.end_received) line << ", end";
    if (c.end_reply) line << ", replied " << c.end_reply;
    if (c.reply_read) line << " (read)";
    if (c.kept) line << ", stored";
    if (c.size_limit) line << ", takes " << c.size_limit << " B";
    if (c.records_sent) line << ", " << c.records_sent << " TLS records";
    log_ << "  " << line.str() << "\n";
  }
  for (const auto& a : appends)
    log_ << "  append of " << a.user << ": " << test::append_fault_name(a.fault)
         << (a.stored ? ", stored" : "") << "\n";
  std::map<int64_t, std::string> left;
  for (const auto& r : rows()) {
    left[r.id] = r.status;
    // The account's rows go with it: none is left once the program said the removal was done
    // and has settled.
    for (const auto& u : removal_done_)
      if (r.account == u + "@example.test")
        broke("row " + std::to_string(r.id) + " of the account " + u +
              ", whose removal the program said was done, left '" + r.status + "' at the end");
  }
  std::map<std::string, const Mail*> by_message_id;
  for (const Mail& m : mails_)
    if (m.sent) by_message_id[m.message_id] = &m;
  for (const auto& s : w_.smtp->messages()) {
    auto it = by_message_id.find(message_id_of(s.data));
    if (it == by_message_id.end()) {
      broke("the SMTP server took a message of no mail of the schedule");
    } else if (s.data != it->second->raw) {
      fail(*it->second, "the SMTP server took the message with other bytes than were queued");
    }
  }

  // The servers' word on each account: refused logins, and the refusals of its copies.
  std::map<std::string, int> smtp_auth_refusals;
  int tls_alerts = 0;
  for (const auto& c : connections) {
    if (!c.user.empty()) smtp_auth_refusals[c.user] += c.auth_refusals;
    tls_alerts += c.plan.fault == SmtpFault::TlsAlert;
  }
  // A refusal for good, or three without a code (a TRYCREATE again after the folder was made
  // counts as one), ends a copy.
  std::map<std::string, int> copy_refusals;
  {
    std::map<std::string, int> for_good, uncoded, try_create;
    for (const auto& a : appends) {
      for_good[a.user] += a.fault == AppendFault::RefuseForGood;
      uncoded[a.user] += a.fault == AppendFault::RefuseNoCode;
      try_create[a.user] += a.fault == AppendFault::TryCreate;
    }
    for (const auto& u : users_)
      copy_refusals[u] = for_good[u] + (uncoded[u] + try_create[u] / 2) / 3;
  }
  std::map<std::string, int> told_of;  // missing copies told, by account

  // An outcome the disk would not take leaves the row as it was before the end went out, and
  // the next start cannot know more: in doubt.
  const bool outcome_refused =
      std::any_of(disk_refusals_.begin(), disk_refusals_.end(), [](const auto& r) {
        return r.what != outbox_status::SENDING && r.what != outbox_status::DELIVERING &&
               r.what != outbox_status::UNFILED;
      });
  int deliveries = 0;
  for (const Mail& m : mails_) {
    if (!m.sent) continue;
    const int d = kept.count(m.message_id) ? kept.at(m.message_id) : 0;
    deliveries += d;
    // The connections that carried it.
    std::vector<const test::FaultSmtpConnection*> tries;
    for (const auto& c : connections)
      if (std::find(c.rcpt_to.begin(), c.rcpt_to.end(), m.to[0]) != c.rcpt_to.end())
        tries.push_back(&c);
    // A copy filed before the user deleted the Sent folder went with it, and the program,
    // which finds none in Sent, files another: one per folder.
    int copies = 0;
    std::map<std::string, int> in_folder;
    bool whole = true;
    for (const auto& u : users_) {
      for (const auto& [folder, text] : sent_of[u]) {
        if (message_id_of(text) != m.message_id) continue;
        if (u != m.user) {
          fail(m, "a copy in the Sent folder of " + u + ", another account");
          continue;
        }
        ++copies;
        ++in_folder[folder];
        whole &= lines_of(text) == lines_of(m.raw);
      }
    }
    if (!whole) fail(m, "a copy in Sent that is not the whole message as sent");
    for (const auto& [folder, n] : in_folder)
      if (n > 1) fail(m, std::to_string(n) + " copies in " + folder);
    const int in_sent = in_folder.count("Sent") ? in_folder.at("Sent") : 0;

    if (auto row = left.find(m.id); row != left.end() && !m.account_gone)
      fail(m, "left '" + row->second +
                  "' at the end, with every server working and the user's word given");
    if (m.taken_back) {
      if (d > 0 || copies > 0)
        fail(m, "taken back, but delivered " + std::to_string(d) + " times, " +
                    std::to_string(copies) + " copies");
    } else if (m.account_gone) {
      if (d > 1 + m.sent_again) fail(m, "delivered " + std::to_string(d) + " times");
    } else {
      if (d == 0) fail(m, "gone without being delivered");
      if (d > 1 + m.sent_again_delivered)
        fail(m, "delivered " + std::to_string(d) + " times" +
                    (m.sent_again
                         ? " (sent again by the user " + std::to_string(m.sent_again) + " times)"
                         : ""));
      const int told = m.read_unfiled;
      told_of[m.user] += told;
      if (told > 1) fail(m, "its missing copy told " + std::to_string(told) + " times");
      if (copies == 0 && told == 0 && d > 0) fail(m, "no copy in Sent and nothing told");
      if (in_sent > 0 && told > 0) fail(m, "told of a missing copy that is there");
    }

    // Every state it was seen in, against what the servers did.
    if (m.seen.count(outbox_status::UNSURE)) {
      const bool older = m.older == "sending" || m.older == "unconfirmed";
      const bool data =
          std::any_of(tries.begin(), tries.end(), [](const auto* c) { return c->data_begun; });
      const bool open = std::any_of(tries.begin(), tries.end(),
                                    [](const auto* c) { return c->data_begun && !c->reply_read; });
      if (!older && !open && !(outcome_refused && data))
        fail(m,
             "in doubt, but none of its connections reached the message's data without a reply "
             "that was read");
    }
    if (m.seen.count(outbox_status::PASSWORD) && m.older != "password" &&
        smtp_auth_refusals[m.user] == 0 && w_.proxy->login_refusals(m.user) == 0) {
      fail(m, "waiting for a new password, but neither server refused a login of " + m.user);
    }
  }
  if (deliveries == 0 && std::any_of(mails_.begin(), mails_.end(), [](const Mail& m) {
        return m.sent && !m.taken_back && !m.account_gone;
      })) {
    broke("nothing was delivered");
  }
  for (const auto& u : users_) {
    if (told_of[u] > copy_refusals[u])
      broke(u + ": " + std::to_string(told_of[u]) +
            " missing copies told, but the server refused " + std::to_string(copy_refusals[u]) +
            " as it takes to end one");
  }

  // Every failure the page heard of, against what the servers did.
  std::map<std::string, int> auth_failures;
  int secure_failures = 0;
  std::set<int64_t> storage_told;
  std::map<int64_t, std::vector<std::string>> told;  // failures told, by row
  // Whether a connection that carried the mail met a fault of the data's pace.
  auto slowed = [&](const Mail& m) {
    return std::any_of(connections.begin(), connections.end(), [&](const auto& c) {
      return (c.plan.fault == SmtpFault::TrickleInData || c.plan.fault == SmtpFault::StallInData) &&
             c.data_begun &&
             std::find(c.rcpt_to.begin(), c.rcpt_to.end(), m.to[0]) != c.rcpt_to.end();
    });
  };
  // Whether a server of the mail's account announced a limit below its size.
  auto over_limit = [&](const Mail& m) {
    return std::any_of(connections.begin(), connections.end(), [&](const auto& c) {
      return c.user == m.user && c.size_limit > 0 && c.size_limit < m.raw.size();
    });
  };
  for (const Event& e : events) {
    if (e.name == "sent") {
      const Mail* m = mail_of_row(e.payload.get<int64_t>());
      if (m && !kept.count(m->message_id))
        fail(*m, "said sent by the program, but the server never took it");
      continue;
    }
    if (e.name != "send-failed") continue;
    const int64_t id = e.payload["id"].get<int64_t>();
    const std::string kind = e.payload["kind"].get<std::string>();
    const std::string message = e.payload["message"].get<std::string>();
    const Mail* m = mail_of_row(id);
    if (!m) continue;
    told[id].push_back(message);
    if (kind == "auth") {
      ++auth_failures[m->user];
    } else if (kind == "other") {
      if (starts_with(message, start_of(SEND_REFUSED_MESSAGE))) {
        bool refused = m->older == "error";
        for (const auto& c : connections)
          refused |= c.refusal >= 400 &&
                     std::find(c.rcpt_to.begin(), c.rcpt_to.end(), m->to[0]) != c.rcpt_to.end();
        if (!refused)
          fail(*m, "refused by the server, it says, but the server never refused it: " + message);
      } else if (starts_with(message, start_of(SECURE_CONNECTION_MESSAGE))) {
        ++secure_failures;
      } else if (starts_with(message, start_of(TOO_SLOW_RETRY_MESSAGE)) ||
                 starts_with(message, start_of(TOO_SLOW_MESSAGE))) {
        if (!slowed(*m))
          fail(*m, "too slow, it says, but no connection of it met a stall or a trickle: " + message);
      } else if (starts_with(message, start_of(LARGER_THAN_SERVER_TAKES_MESSAGE))) {
        if (!over_limit(*m))
          fail(*m, "larger than the server takes, it says, but no server of it said so: " + message);
      } else if (starts_with(message, start_of(STORAGE_ERROR_MESSAGE))) {
        if (disk_refusals_.empty())
          fail(*m, "a storage failure while the disk took every write: " + message);
        storage_told.insert(id);
      } else if (message != ACCOUNT_GONE_MESSAGE || !m->account_gone) {
        fail(*m, "a failure the servers did not cause: " + message);
      }
    }
  }
  for (const auto& [user, n] : auth_failures) {
    if (n > smtp_auth_refusals[user])
      broke(user + ": " + std::to_string(n) + " refused logins told, but the SMTP server refused " +
            std::to_string(smtp_auth_refusals[user]));
  }
  if (secure_failures > tls_alerts)
    broke(std::to_string(secure_failures) +
          " failed secure connections told, but the server sent " + std::to_string(tls_alerts) +
          " TLS alerts");
  for (const auto& id : unannounced_)
    if (!storage_told.count(id))
      broke("row " + std::to_string(id) +
            " was due while the disk refused its claim, and nothing told of it");

  // On a line too slow for the data, the same mail too slow three times in a row is left to
  // the user: the third such try is told as the last. (Counted within one life on a slow line,
  // with nothing else told of the mail and no "try again" of the user's in between.)
  struct SlowRun {
    int count = 0;
    size_t life = SIZE_MAX;
    std::chrono::steady_clock::time_point last;  // the row's last failure told
  };
  std::map<int64_t, SlowRun> slow_runs;
  for (const Event& e : events) {
    if (e.name != "send-failed") continue;
    const int64_t id = e.payload["id"].get<int64_t>();
    const std::string message = e.payload["message"].get<std::string>();
    const Mail* m = mail_of_row(id);
    if (!m) continue;
    SlowRun& run = slow_runs[id];
    const auto slow_life = std::find_if(slow_lives_.begin(), slow_lives_.end(), [&](const auto& l) {
      return l.first <= e.at && e.at <= l.second;
    });
    const size_t here = static_cast<size_t>(slow_life - slow_lives_.begin());
    const bool again = starts_with(message, start_of(TOO_SLOW_RETRY_MESSAGE));
    const bool slow = again || starts_with(message, start_of(TOO_SLOW_MESSAGE));
    const auto since_last = [&](const auto& moments) {
      return std::any_of(moments.begin(), moments.end(),
                         [&](const auto& t) { return run.last < t && t <= e.at; });
    };
    const bool reset = since_last(m->retried_when) || since_last(power_cuts_);
    run.last = e.at;
    if (slow_life == slow_lives_.end() || !slow || here != run.life || reset) run.count = 0;
    run.life = here;
    if (slow_life == slow_lives_.end() || !slow) continue;
    if (++run.count >= MAX_SLOW_TRIES && again)
      fail(*m, "too slow " + std::to_string(run.count) +
                   " times in a row on a slow line, and still tried again by itself: " + message);
  }

  check_undo_windows(connections);
  check_server_words(connections, told);
}

size_t Schedule::life_of_connection(size_t index) const {
  size_t life = 0;
  for (size_t l = 0; l < life_first_connection_.size(); ++l)
    if (static_cast<size_t>(life_first_connection_[l]) <= index) life = l;
  return life;
}

void Schedule::check_undo_windows(const std::vector<test::FaultSmtpConnection>& connections) {
  for (const Mail& m : mails_) {
    if (m.undo_life < 0) continue;
    const auto quit = life_quit_connection_.find(static_cast<size_t>(m.undo_life));
    for (size_t i = 0; i < connections.size(); ++i) {
      const auto& c = connections[i];
      if (std::find(c.rcpt_to.begin(), c.rcpt_to.end(), m.to[0]) == c.rcpt_to.end()) continue;
      // A later life's start or the quit's flush owes the window nothing: it went with the
      // process, or the exit sends everything.
      if (life_of_connection(i) != static_cast<size_t>(m.undo_life)) continue;
      if (quit != life_quit_connection_.end() && static_cast<int>(i) >= quit->second) continue;
      // (The program reads its clock to the millisecond.)
      if (c.accepted + std::chrono::milliseconds(2) < m.undo_until)
        broke("smtp connection " + std::to_string(i + 1) + ": " + m.subject +
              " reached the server " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 m.undo_until - c.accepted)
                                 .count()) +
              " ms before its undo window had run on the program's own clock");
    }
  }
}

void Schedule::check_server_words(const std::vector<test::FaultSmtpConnection>& connections,
                                  const std::map<int64_t, std::vector<std::string>>& told) {
  auto mail_of = [&](const test::FaultSmtpConnection& c) -> const Mail* {
    for (const Mail& m : mails_)
      if (m.sent && std::find(c.rcpt_to.begin(), c.rcpt_to.end(), m.to[0]) != c.rcpt_to.end())
        return &m;
    return nullptr;
  };
  auto life_of = [&](size_t index) { return life_of_connection(index); };
  for (size_t i = 0; i < connections.size(); ++i) {
    const auto& c = connections[i];
    const std::string which = "smtp connection " + std::to_string(i + 1) + ": ";
    const Mail* m = mail_of(c);
    // A mail larger than the server said it takes is never offered, nor its data sent.
    if (c.size_limit > 0 && c.size_offered > c.size_limit)
      broke(which + "a mail of " + std::to_string(c.size_offered) +
            " B offered to a server that takes at most " + std::to_string(c.size_limit) + " B");
    if (c.size_limit > 0 && c.data_begun && m && m->raw.size() > c.size_limit)
      broke(which + "the data of " + m->subject + " (" + std::to_string(m->raw.size()) +
            " B) sent to a server that takes at most " + std::to_string(c.size_limit) + " B");
    // The program stops its data only on the server's word or a fault of the link: never
    // falls silent in the middle while the server reads on (a TLS record of the server's is
    // no reply to wait for).
    const bool paced = c.plan.fault == SmtpFault::StallInData ||
                       c.plan.fault == SmtpFault::TrickleInData ||
                       c.plan.fault == SmtpFault::CloseInData ||
                       c.plan.fault == SmtpFault::RefuseInData;
    if (c.gone_in_data && !paced && c.gone_after_quiet_ms >= 3000)
      broke(which + "the program fell silent in the middle of the data of " +
            (m ? m->subject : std::string("a mail")) + " for " +
            std::to_string(c.gone_after_quiet_ms) + " ms while the server read on, then left" +
            (c.records_sent ? " (the server had sent " + std::to_string(c.records_sent) +
                                  " TLS records of its own)"
                            : ""));
    // A 5xx refusal ends the automatic tries and is told: the mail goes again only on the
    // user's word, or after a start that found it before its outcome was written.
    const bool refused_for_good =
        c.refusal >= 500 && c.refusal != 530 && c.refusal != 534 && c.refusal != 535;
    if (!m || !refused_for_good) continue;
    const std::string code = std::to_string(c.refusal);
    const auto said = told.find(m->id);
    // The program read the refusal when it told of the server's words (under whatever code),
    // or its row was seen with them. A refusal that reached the program's computer after it
    // had given up on the connection (its own bound on a stalled upload, on a busy machine) it
    // never read: its next try is its own.
    const auto quotes = [&](const std::string& t) {
      return !c.refusal_text.empty() && t.find(c.refusal_text) != std::string::npos;
    };
    const bool heard =
        std::any_of(m->errors.begin(), m->errors.end(), quotes) ||
        (said != told.end() && std::any_of(said->second.begin(), said->second.end(), quotes));
    for (size_t j = i + 1; heard && j < connections.size(); ++j) {
      if (mail_of(connections[j]) != m) continue;
      const bool asked = std::any_of(m->retried_at.begin(), m->retried_at.end(), [&](int at) {
        return static_cast<size_t>(at) > i && static_cast<size_t>(at) <= j;
      });
      if (!asked && life_of(j) == life_of(i))
        broke(which + m->subject + " refused for good (" + code +
              "), then sent again by itself (smtp connection " + std::to_string(j + 1) + ")");
      break;
    }
    const size_t life = life_of(i);
    const bool settled_life =
        life < life_ends_.size() && (life_ends_[life] == "quit" || life_ends_[life] == "heal");
    const bool was_told =
        said != told.end() && std::any_of(said->second.begin(), said->second.end(),
                                          [&](const std::string& t) {
                                            return t.find("”" + code + " ") != std::string::npos;
                                          });
    // (A quit or a kill may end the program between the refusal and its outcome; an outcome on
    // record in a life that ended by a quit was told.)
    if (settled_life && m->seen.count(outbox_status::ERROR) && !m->taken_back && !m->account_gone &&
        !was_told)
      broke(which + m->subject + " refused for good (" + code + "), and the user never heard of it");
  }
}

}  // namespace ormel::schedules_test
