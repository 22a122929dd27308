#pragma once
// Putting a new program file in place of the running one so that the user is never left
// without a program that starts:
// - the new file is written beside the running one, flushed to disk and checked as it lies
//   there (its signature, and that it runs here), and only then renamed over the program;
// - the previous program stays beside it (".NAME.previous") until the new one has got through
//   its first start. When the new one cannot be started at all, the running program puts the
//   previous one back; when the new one's first start ends before it got through (a crash, a
//   kill, a failed start-up), its next start puts the previous one back and starts that.
// A kill at any moment leaves a whole program in place: the old one, or a new one that ran
// here.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/fault.h"

namespace ormel {

// True when a new file can be made in the executable's folder (false for a system package's
// folder, which the package manager keeps).
bool can_replace(const std::filesystem::path& executable);

// Checks the new file as it lies on the disk: its bytes as they were read back, and the file.
using ContentCheck =
    std::function<Fallible<bool>(std::string_view bytes, const std::filesystem::path& file)>;

// Writes `bytes` to a new file in the same folder, with the old file's permission bits,
// fsyncs it, checks it through `check`, keeps the old file as the previous program, renames
// the new one over `executable` and fsyncs the folder. On a fault the old file is left as it
// was and nothing is left beside it.
Fallible<bool> replace_file(const std::filesystem::path& executable, std::string_view bytes,
                            const ContentCheck& check);

// Puts the previous program back over `executable` (the new one could not be started).
Fallible<bool> restore_previous(const std::filesystem::path& executable);

// Starts `program` with "--version" (no input, output read, at most `limit`) and checks that
// it ends at once and names `version` (version_label); an empty `version`: any version. A file
// that is no program for this machine, a folder that does not let programs run, a program
// that exits or hangs without naming itself all fail here. A failure that tells nothing of
// the program (the time limit, no memory or processes, a kill from outside) is `passing`.
Fallible<bool> check_program_version(const std::filesystem::path& program,
                                     std::string_view version, std::chrono::milliseconds limit);

// Removes what installs cut off by a kill left beside the program (".NAME.update-XXXXXX"),
// except a file that an install under way still holds.
void remove_update_leftovers(const std::filesystem::path& executable);

// The version whose first start here never got through and that was taken back
// (".NAME.taken-back"): an update offers only a newer one. Nothing when none was.
std::optional<std::string> taken_back_version(const std::filesystem::path& executable);

// The start of the program after an update, made right after the "--version" answer, before
// anything else runs. While the previous program is kept, the first start marks itself under
// way in ".NAME.starting" with its version (an exclusive lock held until `confirm`); a start
// that finds the mark left by a start that ended unconfirmed puts the previous program back
// (once it has answered "--version") and remembers the version taken back. A previous
// program that answers wrongly, or is no program, is no way back and goes; one whose answer
// failed for a passing reason stays with the mark, and this start is tried as the first
// one. A start ended on purpose before it got through (`quit`) is no failed start: the next
// start tries the new program again, up to MAX_QUIT_TRIALS times. A start that finds the
// mark locked by a start still under way leaves everything alone. Leftovers of cut installs
// are removed.
class UpdateTrial {
 public:
  enum class State {
    Normal,    // no update waits for its first start (or another start tries it)
    Trial,     // this is the new program's first start: confirm it once it got through
    Restored,  // the previous program is back in place: start it instead of going on
  };

  UpdateTrial() = default;
  // `version`: the running program's.
  UpdateTrial(const std::filesystem::path& executable, std::string_view version);
  UpdateTrial(UpdateTrial&& other) noexcept;
  UpdateTrial& operator=(UpdateTrial&& other) noexcept;
  // Unconfirmed, the mark stays for the next start to find.
  ~UpdateTrial();

  State state() const { return state_; }
  // The start got through: the previous program and the mark are removed.
  void confirm();
  // This run ends before it tried anything (no display, another copy runs): the mark is left
  // as this start found it, for the next start to try the new program.
  void withdraw();
  // This run is ended on purpose before it got through (the window closed while still blank,
  // a logout): the next start tries the new program again, unless this was the
  // MAX_QUIT_TRIALS-th such start in a row (a page that never answers is closed by hand too).
  void quit();

 private:
  void leave_mark(const std::string& text);

  std::filesystem::path executable_;
  State state_ = State::Normal;
  int lock_fd_ = -1;
  bool made_mark_ = false;    // there was no mark before this start
  std::string found_mark_;    // the mark as this start found it
  int found_quits_ = -1;      // its count of starts ended on purpose; -1: a start had failed
};

// First starts of a new program that may end on purpose before they got through before the
// next start takes it for one that cannot start.
inline constexpr int MAX_QUIT_TRIALS = 3;

}  // namespace ormel
