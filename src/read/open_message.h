#pragma once
// Opening a message for the reading view: its raw form from the store (or the server), parsed
// for display, with the stored row's date and answered flag; an unread message is marked read
// here at once and on the server by a short thread of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "mime/display.h"
#include "util/json.h"

namespace ormel {

struct AppState;

struct MessageView {
  std::string account;
  std::string folder;
  uint32_t uid = 0;
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::vector<MailAddress> reply_to;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  int64_t date = 0;
  std::optional<std::string> html;
  std::string text;
  std::vector<AttachmentInfo> attachments;
  bool answered = false;
};

// The view of a parsed message; date and answered from the stored row when there is one.
MessageView make_message_view(const std::string& account, const std::string& folder,
                              uint32_t uid, ParsedMessage parsed, std::optional<int64_t> row_date,
                              bool row_answered);

// The JSON object of the view, keys in field order, html null when absent.
Json message_view_json(const MessageView& view);

Result<MessageView> open_message(std::shared_ptr<AppState> state, const std::string& account,
                                 const std::string& folder, uint32_t uid);

}  // namespace ormel
