/*
 * Builds the reading view of one message: the raw body is fetched and parsed, the stored summary
 * row is read under the database mutex, and an unseen row is marked seen locally before a detached
 * thread reports it to the server. make_message_view merges parsed fields with the row's date and
 * answered flag, and message_view_json turns the result into the page's object.
 */
#include "read/open_message.h"

#include <mutex>
#include <thread>

#include "state/app_state.h"
#include "store/messages.h"
#include "store/queries.h"
#include "sync/bodies.h"
#include "sync/pending_ops_worker.h"

namespace ormel {

MessageView make_message_view(const std::string& account, const std::string& folder,
                              uint32_t uid, ParsedMessage parsed, std::optional<int64_t> row_date,
                              bool row_answered) {
  MessageView v;
  v.account = account;
  v.folder = folder;
  v.uid = uid;
  v.subject = std::move(parsed.subject);
  v.from_name = std::move(parsed.from_name);
  v.from_addr = std::move(parsed.from_addr);
  v.reply_to = std::move(parsed.reply_to);
  v.to = std::move(parsed.to);
  v.cc = std::move(parsed.cc);
  // The stored date wins; without a row the parsed date is used, and 0 when neither exists.
  v.date = row_date ? *row_date : parsed.date.value_or(0);
  v.html = std::move(parsed.html);
  v.text = std::move(parsed.text);
  v.attachments = std::move(parsed.attachments);
  v.answered = row_answered;
  return v;
}

Json message_view_json(const MessageView& v) {
  Json j = Json::object();
  j["account"] = v.account;
  j["folder"] = v.folder;
  j["uid"] = v.uid;
  j["subject"] = v.subject;
  j["from_name"] = v.from_name;
  j["from_addr"] = v.from_addr;
  serialize_mail_address_list(j, "reply_to", v.reply_to);
  serialize_mail_address_list(j, "to", v.to);
  serialize_mail_address_list(j, "cc", v.cc);
  j["date"] = v.date;
  j["html"] = v.html ? Json(*v.html) : Json(nullptr);
  j["text"] = v.text;
  serialize_attachments(j, v.attachments);
  j["answered"] = v.answered;
  return j;
}

Result<MessageView> open_message(std::shared_ptr<AppState> state, const std::string& account,
                                 const std::string& folder, uint32_t uid) {
  auto raw = fetch_body(*state, account, folder, uid);
  if (!raw) return raw.take_error();
  auto parsed = parse_message_for_display(std::span<const uint8_t>(*raw));
  if (!parsed) return parsed.take_error();

  Result<std::optional<MessageSummary>> row = std::optional<MessageSummary>();
  {
    // The lock covers only the query, not fetching or parsing; row is declared outside so it
    // outlives this scope.
    std::lock_guard lock(state->db_mutex);
    row = load_message_summary(state->db, account, folder, uid);
  }
  if (!row) return row.take_error();

  // Without a stored row nothing is marked, and a row already seen is left alone.
  if (*row && !(*row)->seen) {
    {
      // The lock is taken again since it was released after the query; the local result is
      // ignored, so a failed update does not stop the view.
      std::lock_guard lock(state->db_mutex);
      (void)mark_message_seen(state->db, account, folder, uid);
    }
    // Not waited for: the answer never waits on the server. A thread that cannot be started
    // throws, which the command frame answers as an internal failure.
    std::thread(mark_seen_on_server, state, account, folder, uid).detach();
  }

  const std::optional<MessageSummary>& summary = *row;
  return make_message_view(account, folder, uid, std::move(*parsed),
                           summary ? std::optional<int64_t>(summary->date) : std::nullopt,
                           summary && summary->answered);
}

}  // namespace ormel
