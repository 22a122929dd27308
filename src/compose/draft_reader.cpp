#include "compose/draft_reader.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "mime/attachment_names.h"
#include "compose/recipients.h"
#include "mime/display.h"
#include "mime/headers.h"
#include "mime/mime_message.h"
#include "read/attachment_files.h"
#include "state/app_state.h"
#include "sync/bodies.h"

namespace ormel {

Result<Compose> draft_to_compose(AppState& state, const std::string& account, uint32_t uid) {
  auto raw = fetch_body(state, account, "drafts", uid);
  if (!raw) return raw.take_error();
  const std::span<const uint8_t> bytes(*raw);
  auto view = parse_message_for_display(bytes);
  if (!view) return view.take_error();

  Compose compose;
  compose.account = account;
  if (!view->attachments.empty()) {
    auto message = MimeMessage::parse(bytes);
    if (!message) return CommandError::other(UNREADABLE_MESSAGE);
    auto base = private_temp_dir();
    if (!base) return base.take_error();
    const int64_t seconds = std::max<int64_t>(state.now(), 0);
    auto folder =
        private_subdir(*base, "utkast-" + std::to_string(uid) + "-" + std::to_string(seconds));
    if (!folder) return folder.take_error();
    // Every attachment gets a file of its own: two with the same name must not leave one
    // file listed twice, or sending the reopened draft would lose the first. They are the
    // user's own files, so they carry no internet-zone mark.
    for (const auto& attachment : attachment_from_part(*message)) {
      auto path = save_to_free_name(*folder, sanitize_file_name(attachment.name), attachment.data,
                                    ZoneMark::None);
      if (!path) return path.take_error();
      compose.attachments.push_back(path->string());
    }
  }
  compose.to = format_address_list(view->to);
  compose.cc = format_address_list(view->cc);
  // Recipient text that was not an address when the draft was saved follows the addresses.
  // Only the head is read for it; a line break that another program's draft encoded would
  // start a line of its own in the field.
  const std::string_view message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto head = HeaderBlock::parse(message_head(message))) {
    for (auto [field, header] : {std::pair{&compose.to, DRAFT_TO_TEXT_HEADER},
                                 std::pair{&compose.cc, DRAFT_CC_TEXT_HEADER}}) {
      const RawHeader* kept = head->last(header);
      if (!kept) continue;
      const std::string text = one_line(decode_header_text(kept->value));
      if (text.empty()) continue;
      *field += (field->empty() ? "" : ", ") + text;
    }
  }
  compose.subject = view->subject;
  compose.body = view->text;
  if (view->html) compose.body_html = unwrap_html_body(*view->html);
  compose.draft_uid = uid;
  return compose;
}

}  // namespace ormel
