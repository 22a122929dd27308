#pragma once
// Putting a new program file in place of the running one without a moment in which the path
// holds a half-written file: written beside it, flushed to disk, then renamed over it.
#include <filesystem>
#include <functional>
#include <string_view>

#include "update/fault.h"

namespace ormel {

// True when a new file can be made in the executable's folder (false for a system package's
// folder, which the package manager keeps).
bool can_replace(const std::filesystem::path& executable);

// Checks the file's bytes as they were read back from the disk.
using ContentCheck = std::function<Fallible<bool>(std::string_view)>;

// Writes `bytes` to a new file in the same folder, with the old file's permission bits,
// fsyncs it, reads it back through `check`, renames it over `executable` and fsyncs the
// folder. On a fault the old file is left as it was and the new one removed.
Fallible<bool> replace_file(const std::filesystem::path& executable, std::string_view bytes,
                            const ContentCheck& check);

}  // namespace ormel
