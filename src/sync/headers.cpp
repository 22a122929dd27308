/*
 * Builds message rows from the answers of a header fetch and stores them. header_row parses one
 * FETCH item's header section into sender, recipients, subject, date, flags and size;
 * store_header_chunk turns a chunk's answers into rows (and, for sent mail, contact uses) and
 * writes them in one transaction. fetch_headers hands store_header_chunk to fetch_in_chunks as the
 * per-chunk store, with HEADER_CHUNK and HEADER_FETCH_ITEMS. One HeaderParser serves all items of
 * a chunk.
 */
#include "sync/headers.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "sync/session.h"
#include "imap/imap_response.h"
#include "state/app_state.h"
#include "store/contacts.h"
#include "store/messages.h"
#include "store/transaction.h"
#include "util/json.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

// Removes any run of '<' and '>' at both ends: "<abc@x>" gives "abc@x", and "<<>>" gives "".
std::string strip_angle_ends(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == '<' || text[b] == '>')) ++b;
  while (e > b && (text[e - 1] == '<' || text[e - 1] == '>')) --e;
  return text.substr(b, e - b);
}

// Only multipart/mixed counts, compared case-insensitively; other multiparts such as alternative
// give no attachment mark.
bool is_multipart_mixed(const std::optional<HeaderValue>& value) {
  if (!value) return false;
  const HeaderContentType* ct = value->content_type();
  return ct && ascii_iequals(ct->type, "multipart") && ct->subtype &&
         ascii_iequals(*ct->subtype, "mixed");
}

// Moves the strings out of the header row, which is not used afterwards; recipients are stored as
// JSON text.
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

// Each address becomes a [name, addr] pair, so two addresses give [["A","a@x"],["","b@y"]] in
// compact form.
std::string address_pairs_json(const std::vector<MailAddress>& addresses) {
  Json list = Json::array();
  for (const MailAddress& a : addresses) list.push_back(Json::array({a.name, a.addr}));
  return dump_compact(list);
}

// For single calls; store_header_chunk uses the overload that takes a parser so one parser serves
// a whole chunk.
HeaderRow header_row(uint32_t uid, const FetchItem& item, int64_t now) {
  HeaderParser parser;
  return header_row(uid, item, now, parser);
}

HeaderRow header_row(uint32_t uid, const FetchItem& item, int64_t now, HeaderParser& parser) {
  HeaderRow row;
  row.uid = uid;
  std::optional<HeaderBlock> headers;
  // Without a header section the row keeps its defaults apart from the UID, date, flags and size.
  if (const std::string* section = item.header()) headers = parser.parse(*section);
  std::optional<int64_t> header_date;
  if (headers) {
    std::vector<MailAddress> from = collect_addresses(headers->value("From"));
    // Only the first From address is kept as the sender.
    if (!from.empty()) {
      row.from_name = from.front().name;
      row.from_addr = from.front().addr;
    }
    row.to = collect_addresses(headers->value("To"));
    row.cc = collect_addresses(headers->value("Cc"));
    // A missing Subject gives an empty, trimmed subject.
    row.subject = trim_white_space(header_text(headers->value("Subject")).value_or(""));
    if (auto date = headers->value("Date"); date && date->date()) header_date = date->date()->seconds;
    row.has_att = is_multipart_mixed(headers->value("Content-Type"));
    row.message_id = header_text(headers->value("Message-ID")).value_or("");
    std::vector<std::string> replied = header_texts(headers->value("In-Reply-To"));
    // Only the first In-Reply-To identifier is kept, without its angle brackets.
    if (!replied.empty()) row.in_reply_to = strip_angle_ends(replied.front());
  }
  // The date comes from INTERNALDATE when present, else from the Date header, else the current
  // time.
  if (auto internal = item.internal_date_seconds()) {
    row.date = *internal;
  } else if (header_date) {
    row.date = *header_date;
  } else {
    row.date = now;
  }
  row.seen = item.has_flag("\\Seen");
  row.answered = item.has_flag("\\Answered");
  // A size above the int64 maximum is stored as that maximum; without RFC822.SIZE the row keeps
  // its default.
  if (item.rfc822_size) {
    row.size = static_cast<int64_t>(
        std::min<uint64_t>(*item.rfc822_size, std::numeric_limits<int64_t>::max()));
  }
  return row;
}

Result<uint32_t> store_header_chunk(AppState& state, const std::string& account,
                                    const std::string& folder, const std::vector<uint32_t>& asked,
                                    const std::vector<FetchItem>& fetched, bool transient) {
  // Contacts are recorded only from mail in the sent folder that is not transient.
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
    // Answers without a UID are skipped as well.
    if (!item.uid || !wanted.count(*item.uid)) continue;
    HeaderRow row = header_row(*item.uid, item, now, parser);
    if (record_contacts) {
      for (const auto* list : {&row.to, &row.cc}) {
        for (const MailAddress& a : *list) contacts.push_back({a.name, a.addr, row.date});
      }
    }
    rows.push_back(message_row(account, folder, std::move(row), transient));
  }
  // When nothing matched, 0 is returned without taking the database lock or opening a transaction.
  if (rows.empty()) return 0u;

  // The chunk lands whole or not at all. Rows are stored in the server's answer order, which
  // is ascending; half a chunk kept would leave its lowest UIDs stored above a gap that
  // loading older mail, which starts below the lowest stored UID, would never fill.
  std::lock_guard lock(state.db_mutex);
  auto tx = Transaction::begin(state.db);
  // Any failure returns before commit, so the chunk's rows and contacts are not committed.
  if (!tx) return tx.take_error();
  if (auto s = upsert_messages(state.db, rows); !s) return s.take_error();
  if (auto s = upsert_contacts(state.db, account, contacts); !s) return s.take_error();
  if (auto s = tx->commit(); !s) return s.take_error();
  // The number of rows written, which can be less than the number of UIDs asked for.
  return static_cast<uint32_t>(rows.size());
}

Result<FetchOutcome> fetch_headers(AppState& state, ImapSession& session,
                                   const std::string& account, const std::string& folder,
                                   const std::vector<uint32_t>& uids, bool transient,
                                   const Reconnect* reconnect, FetchRules rules) {
  // The store callback captures transient, so all chunks of one call store rows with the same
  // transient mark.
  return fetch_in_chunks(
      state, session, reconnect, account, folder, uids, HEADER_CHUNK, HEADER_FETCH_ITEMS,
      [&](const std::vector<uint32_t>& asked, const std::vector<FetchItem>& fetched) {
        return store_header_chunk(state, account, folder, asked, fetched, transient);
      },
      rules);
}

}  // namespace ormel
