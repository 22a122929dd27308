#include "sync/headers.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "sync/session.h"
#include "sync/sync.h"
#include "imap/imap_response.h"
#include "imap/imap_sequence_set.h"
#include "state/app_state.h"
#include "store/contacts.h"
#include "store/folder_state.h"
#include "store/messages.h"
#include "store/transaction.h"
#include "util/json.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

std::string strip_angle_ends(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == '<' || text[b] == '>')) ++b;
  while (e > b && (text[e - 1] == '<' || text[e - 1] == '>')) --e;
  return text.substr(b, e - b);
}

bool is_multipart_mixed(const std::optional<HeaderValue>& value) {
  if (!value) return false;
  const HeaderContentType* ct = value->content_type();
  return ct && ascii_iequals(ct->type, "multipart") && ct->subtype &&
         ascii_iequals(*ct->subtype, "mixed");
}

MessageRow message_row(const std::string& account, const std::string& folder, HeaderRow&& row,
                       bool transient) {
  MessageRow m;
  m.account = account;
  m.folder = folder;
  m.uid = row.uid;
  m.from_name = std::move(row.from_name);
  m.from_addr = std::move(row.from_addr);
  m.to_json = address_pairs_json(row.to);
  m.cc_json = address_pairs_json(row.cc);
  m.subject = std::move(row.subject);
  m.date = row.date;
  m.seen = row.seen;
  m.has_att = row.has_att;
  m.size = row.size;
  m.message_id = std::move(row.message_id);
  m.transient = transient;
  m.answered = row.answered;
  m.in_reply_to = std::move(row.in_reply_to);
  return m;
}

}  // namespace

std::string address_pairs_json(const std::vector<MailAddress>& addresses) {
  Json list = Json::array();
  for (const MailAddress& a : addresses) list.push_back(Json::array({a.name, a.addr}));
  return dump_compact(list);
}

HeaderRow header_row(uint32_t uid, const FetchItem& item, int64_t now) {
  HeaderParser parser;
  return header_row(uid, item, now, parser);
}

HeaderRow header_row(uint32_t uid, const FetchItem& item, int64_t now, HeaderParser& parser) {
  HeaderRow row;
  row.uid = uid;
  std::optional<HeaderBlock> headers;
  if (const std::string* section = item.header()) headers = parser.parse(*section);
  std::optional<int64_t> header_date;
  if (headers) {
    std::vector<MailAddress> from = collect_addresses(headers->value("From"));
    if (!from.empty()) {
      row.from_name = from.front().name;
      row.from_addr = from.front().addr;
    }
    row.to = collect_addresses(headers->value("To"));
    row.cc = collect_addresses(headers->value("Cc"));
    row.subject = trim_white_space(header_text(headers->value("Subject")).value_or(""));
    if (auto date = headers->value("Date"); date && date->date()) header_date = date->date()->seconds;
    row.has_att = is_multipart_mixed(headers->value("Content-Type"));
    row.message_id = header_text(headers->value("Message-ID")).value_or("");
    std::vector<std::string> replied = header_texts(headers->value("In-Reply-To"));
    if (!replied.empty()) row.in_reply_to = strip_angle_ends(replied.front());
  }
  if (auto internal = item.internal_date_seconds()) {
    row.date = *internal;
  } else if (header_date) {
    row.date = *header_date;
  } else {
    row.date = now;
  }
  row.seen = item.has_flag("\\Seen");
  row.answered = item.has_flag("\\Answered");
  if (item.rfc822_size) {
    row.size = static_cast<int64_t>(
        std::min<uint64_t>(*item.rfc822_size, std::numeric_limits<int64_t>::max()));
  }
  return row;
}

Result<uint32_t> store_header_chunk(AppState& state, const std::string& account,
                                    const std::string& folder, const std::vector<uint32_t>& asked,
                                    const std::vector<FetchItem>& fetched, bool transient) {
  const bool record_contacts = folder == "sent" && !transient;
  // Only answers for the UIDs asked for make rows: an unsolicited FETCH (a flag change the
  // server reports on the side) must not create a row with empty headers.
  std::unordered_set<uint32_t> wanted(asked.begin(), asked.end());
  const int64_t now = state.now();
  std::vector<MessageRow> rows;
  std::vector<ContactUse> contacts;
  rows.reserve(fetched.size());
  HeaderParser parser;
  for (const FetchItem& item : fetched) {
    if (!item.uid || !wanted.count(*item.uid)) continue;
    HeaderRow row = header_row(*item.uid, item, now, parser);
    if (record_contacts) {
      for (const auto* list : {&row.to, &row.cc}) {
        for (const MailAddress& a : *list) contacts.push_back({a.name, a.addr, row.date});
      }
    }
    rows.push_back(message_row(account, folder, std::move(row), transient));
  }
  if (rows.empty()) return 0u;

  // The chunk lands whole or not at all. Rows are stored in the server's answer order, which
  // is ascending; half a chunk kept would leave its lowest UIDs stored above a gap that
  // loading older mail, which starts below the lowest stored UID, would never fill.
  std::lock_guard lock(state.db_mutex);
  auto tx = Transaction::begin(state.db);
  if (!tx) return tx.take_error();
  if (auto s = upsert_messages(state.db, rows); !s) return s.take_error();
  if (auto s = upsert_contacts(state.db, account, contacts); !s) return s.take_error();
  if (auto s = tx->commit(); !s) return s.take_error();
  return static_cast<uint32_t>(rows.size());
}

Result<uint32_t> fetch_in_chunks(AppState& state, ImapSession& session, const Reconnect* reconnect,
                                 const std::string& account, const std::string& folder,
                                 const std::vector<uint32_t>& uids, size_t chunk,
                                 const char* items, const StoreChunk& store) {
  struct Piece {
    std::vector<uint32_t> uids;
    int drops = 0;  // answers of this piece cut off by a dropped connection
  };
  std::deque<Piece> todo;
  for (size_t start = 0; start < uids.size(); start += chunk) {
    size_t end = std::min(uids.size(), start + chunk);
    todo.push_back({std::vector<uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                          uids.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  // The mailbox to select again on a new connection.
  const std::optional<std::string> mailbox = session.selected;
  uint32_t stored = 0;
  size_t left_out = 0;
  // After a drop the first piece goes out alone until it is through: the reset of a dropped
  // connection may take with it answers to earlier commands that were still unread, so a
  // drop among pipelined commands does not tell which one caused it.
  bool alone = false;
  while (!todo.empty()) {
    std::vector<SequenceSet> sets;
    sets.reserve(todo.size());
    for (const Piece& p : todo) {
      sets.push_back(SequenceSet::of(p.uids));
      if (alone) break;
    }
    // The pieces go out together; each is stored as soon as its answer is in.
    size_t answered = 0;
    std::optional<CommandError> failure;
    bool dropped = false;
    session.client.uid_fetch_each(sets, items, [&](size_t index, auto fetched) {
      if (!fetched) {
        dropped = is_dropped_connection(fetched.error());
        failure = map_imap_error(fetched.error());
        return false;
      }
      auto n = store(todo[index].uids, *fetched);
      if (!n) {
        failure = n.take_error();
        return false;
      }
      stored += *n;
      answered = index + 1;
      return true;
    });
    todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(answered));
    if (!failure) {
      alone = false;
      continue;
    }
    if (!dropped || !reconnect || !mailbox || todo.empty()) return *failure;

    // The first piece still to do is taken as the one being answered when the connection
    // went; its second drop comes when it went out alone.
    alone = true;
    Piece cut = std::move(todo.front());
    todo.pop_front();
    if (++cut.drops < 2) {
      todo.push_front(std::move(cut));
    } else if (cut.uids.size() > 1) {
      const auto middle = cut.uids.begin() + static_cast<std::ptrdiff_t>((cut.uids.size() + 1) / 2);
      todo.push_front({std::vector<uint32_t>(middle, cut.uids.end())});
      todo.push_front({std::vector<uint32_t>(cut.uids.begin(), middle)});
    } else {
      if (++left_out > MAX_UNREADABLE_PER_FETCH) return *failure;
      // A note that cannot be written only means the message is tried again next time.
      std::lock_guard lock(state.db_mutex);
      (void)remember_unreadable(state.db, account, folder, cut.uids.front(), state.now());
    }
    // A new connection even when nothing is left: the caller goes on with the session.
    if (auto s = (*reconnect)(); !s) return s.take_error();
    if (auto s = select_folder(session, *mailbox); !s) return s.take_error();
  }
  return stored;
}

std::unordered_set<uint32_t> messages_left_out(AppState& state, const std::string& account,
                                               const std::string& folder) {
  std::lock_guard lock(state.db_mutex);
  auto recent = recent_unreadable(state.db, account, folder,
                                  state.now() - UNREADABLE_RETRY_SECONDS);
  if (!recent) return {};
  return std::move(*recent);
}

Result<uint32_t> fetch_headers(AppState& state, ImapSession& session, const std::string& account,
                               const std::string& folder, const std::vector<uint32_t>& uids,
                               bool transient, const Reconnect* reconnect) {
  return fetch_in_chunks(
      state, session, reconnect, account, folder, uids, HEADER_CHUNK, HEADER_FETCH_ITEMS,
      [&](const std::vector<uint32_t>& asked, const std::vector<FetchItem>& fetched) {
        return store_header_chunk(state, account, folder, asked, fetched, transient);
      });
}

}  // namespace ormel
