// The file picker: the user picks files to attach, the page gets their path, name and size.
#include <glib.h>

#include "commands/registry.h"
#include "core/file_dialog.h"
#include "read/file_info.h"
#include "read/texts.h"

namespace ormel {

Json pick_files(FileDialog& dialog) {
  Json out = Json::array();
  auto picked = dialog.open_files(PICK_FILES_TITLE);
  if (!picked) return out;
  for (const std::string& path : *picked) {
    // A name that is not valid UTF-8 is shown with U+FFFD in place of what cannot be read.
    gchar* text = g_utf8_make_valid(path.data(), static_cast<gssize>(path.size()));
    out.push_back(file_info_json(file_info(text)));
    g_free(text);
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
