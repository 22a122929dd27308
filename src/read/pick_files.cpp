// The file picker: the user picks files to attach, the page gets their path, name and size.
#include <glib.h>

#include "commands/registry.h"
#include "core/file_dialog.h"
#include "read/attachment_files.h"
#include "read/file_info.h"
#include "read/texts.h"
#include "util/utf8_text.h"

namespace ormel {

Result<Json> pick_files(FileDialog& dialog) {
  Json out = Json::array();
  auto picked = dialog.open_files(PICK_FILES_TITLE);
  if (!picked) return out;
  for (const std::string& path : *picked) {
    // The path travels as text to the page and back: one that is not UTF-8 would come back
    // changed and the file could not be found when the mail is sent. Refused here, named as
    // shown, with U+FFFD in place of what cannot be read.
    if (!is_valid_utf8(path)) {
      gchar* text = g_utf8_make_valid(path.data(), static_cast<gssize>(path.size()));
      const std::string shown = file_name_string(text);
      g_free(text);
      return CommandError::input(fill_text(UNREADABLE_FILE_NAME_MESSAGE, {shown}));
    }
    out.push_back(file_info_json(file_info(path)));
  }
  return out;
}

void register_file_picker_commands(CommandTable& t) {
  // Asynchronous: the dialog holds its pool thread until the user closes it.
  t.push_back({"pick_files", Route::Async, false, {}, [](CommandCall& c) -> Result<Json> {
                 if (!c.file_dialog) return Json::array();
                 return pick_files(*c.file_dialog);
               }});
}

}  // namespace ormel
