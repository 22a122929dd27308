// The reading rows of the command table: opening a message, saving and opening attachments
// (all three on the blocking pool), picked-file information and opening a web link.
#include "commands/registry.h"
#include "read/attachment_files.h"
#include "read/attachments.h"
#include "read/file_info.h"
#include "read/open_message.h"
#include "read/opener.h"
#include "read/texts.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

Status open_url(const std::string& url) {
  std::string link = trim_white_space(url);
  std::string lower = ascii_lower(link);
  bool web = (lower.size() >= 7 && lower.starts_with("http://")) ||
             (lower.size() >= 8 && lower.starts_with("https://"));
  if (!web) return CommandError::input(BAD_LINK_MESSAGE);
  if (!open_with_default_program(link)) return CommandError::other(NO_BROWSER_MESSAGE);
  return {};
}

}  // namespace

void register_read_commands(CommandTable& t) {
  const std::vector<ArgSpec> message_args = {
      {"account", ArgType::Text}, {"folder", ArgType::Text}, {"uid", ArgType::U32}};
  std::vector<ArgSpec> attachment_args = message_args;
  attachment_args.push_back({"index", ArgType::U64});

  t.push_back({"open_message", Route::Async, true, message_args,
               [](CommandCall& c) -> Result<Json> {
                 auto view = open_message(c.state, c.args.text("account"), c.args.text("folder"),
                                          c.args.u32("uid"));
                 if (!view) return view.take_error();
                 return message_view_json(*view);
               }});
  t.push_back({"save_attachment", Route::Async, true, attachment_args,
               [](CommandCall& c) -> Result<Json> {
                 auto name = save_attachment(*c.state, c.args.text("account"),
                                             c.args.text("folder"), c.args.u32("uid"),
                                             c.args.u64("index"));
                 if (!name) return name.take_error();
                 return Json(*name);
               }});
  t.push_back({"open_attachment", Route::Async, true, attachment_args,
               [](CommandCall& c) -> Result<Json> {
                 auto done = open_attachment(*c.state, c.args.text("account"),
                                             c.args.text("folder"), c.args.u32("uid"),
                                             c.args.u64("index"));
                 if (!done) return done.take_error();
                 return Json(nullptr);
               }});
  t.push_back({"files_info", Route::Sync, false, {{"paths", ArgType::TextList}},
               [](CommandCall& c) -> Result<Json> {
                 Json array = Json::array();
                 for (const FileInfo& f : files_info(c.args.text_list("paths")))
                   array.push_back(file_info_json(f));
                 return array;
               }});
  t.push_back({"open_url", Route::Inline, false, {{"url", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 if (auto s = open_url(c.args.text("url")); !s) return s.take_error();
                 return Json(nullptr);
               }});
}

}  // namespace ormel
