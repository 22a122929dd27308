/*
 * Accessors over the data of one FETCH response, and a merge for data that a server splits over
 * several responses. Body sections sit in an ordered list searched from the front, so the first
 * entry under a name is the one found. The message and header accessors prefer the BODY[] forms
 * and fall back to the RFC822 forms only when the section is absent or NIL.
 */
#include <algorithm>

#include "imap/imap_date.h"
#include "imap/imap_response.h"

namespace ormel {

// Names match ignoring ASCII case. A NIL entry ends the search with null, so a later duplicate of
// the same name is never reached.
const std::string* FetchItem::section(std::string_view name) const {
  for (const auto& [key, data] : sections) {
    if (ascii_iequals(key, name)) return data ? &*data : nullptr;
  }
  return nullptr;
}

const std::string* FetchItem::full_message() const {
  if (const std::string* body = section("")) return body;
  return rfc822 ? &*rfc822 : nullptr;
}

// Unlike full_message, a BODY[] entry holding NIL returns none without trying RFC822. The taken
// entry stays set but holds a moved-from string, so take the message only once.
std::optional<std::string> FetchItem::take_full_message() {
  for (auto& [key, data] : sections) {
    if (key.empty()) return data ? std::optional<std::string>(std::move(*data)) : std::nullopt;
  }
  return rfc822 ? std::optional<std::string>(std::move(*rfc822)) : std::nullopt;
}

const std::string* FetchItem::header() const {
  if (const std::string* h = section("HEADER")) return h;
  return rfc822_header ? &*rfc822_header : nullptr;
}

bool FetchItem::has_flag(std::string_view flag) const {
  if (!flags) return false;
  for (const std::string& f : *flags) {
    if (ascii_iequals(f, flag)) return true;
  }
  return false;
}

std::optional<int64_t> FetchItem::internal_date_seconds() const {
  if (!internal_date) return std::nullopt;
  return parse_imap_date_time(*internal_date);
}

void FetchItem::merge(FetchItem&& later) {
  // A field of later replaces the current one only where later has it. Sections are matched by
  // exact key, and the parser upper-cases those keys.
  if (later.uid) uid = later.uid;
  if (later.flags) flags = std::move(later.flags);
  if (later.internal_date) internal_date = std::move(later.internal_date);
  if (later.rfc822_size) rfc822_size = later.rfc822_size;
  for (auto& s : later.sections) {
    // A section sent again replaces the first copy instead of piling up.
    auto same = std::find_if(sections.begin(), sections.end(),
                             [&](const auto& held) { return held.first == s.first; });
    if (same != sections.end()) {
      same->second = std::move(s.second);
    } else {
      sections.push_back(std::move(s));
    }
  }
  if (later.rfc822) rfc822 = std::move(later.rfc822);
  if (later.rfc822_header) rfc822_header = std::move(later.rfc822_header);
  if (later.rfc822_text) rfc822_text = std::move(later.rfc822_text);
}

}  // namespace ormel
