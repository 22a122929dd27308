#pragma once
// The shell's open-file dialog, as the file picker needs it. The GTK shell shows the real
// dialog; the harness has none, and tests hand in the paths a user would pick.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/json.h"

namespace ormel {

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Shows a dialog for picking several existing files, any type, and waits until it is
  // closed. nullopt when the user cancelled; otherwise the local paths of the picked
  // entries in the dialog's order (entries that are not local files are left out). The
  // paths are the file system's bytes, not necessarily valid UTF-8.
  virtual std::optional<std::vector<std::string>> open_files(const std::string& title) = 0;
};

// No dialog at all (a program without a window): every call is as if cancelled.
class NoFileDialog final : public FileDialog {
 public:
  std::optional<std::vector<std::string>> open_files(const std::string&) override {
    return std::nullopt;
  }
};

extern const char* const PICK_FILES_TITLE;

// The body of pick_files: shows the dialog and answers one FileInfo object per picked file,
// in the dialog's order; [] when the dialog was cancelled. Refused ("input", naming the file)
// when a picked path is not valid UTF-8: it could not be found again by its text.
Result<Json> pick_files(FileDialog& dialog);

}  // namespace ormel
