#pragma once
// The running program as the updater sees it: its executable (read once at start, before an
// update can rename another file over it) and this run's command line. Starting the new
// program replaces this process (execv, no shell): the new program keeps the process id, and
// what this run held (the data folder's lock, the desktop session's name for the program) is
// let go at that moment, so the new run cannot find the old one still in its way.
#include <functional>
#include <string_view>

#include "update/process_side.h"
#include "update/replace.h"

namespace ormel {

class SelfProcess final : public ProcessSide {
 public:
  // `args`: this run's command line, the program's own name first. `before_start` runs right
  // before the new program starts, `not_started` when it could not be started (the harness
  // holds its output lock in between, so no line is cut in two).
  explicit SelfProcess(std::vector<std::string> args, std::function<void()> before_start = {},
                       std::function<void()> not_started = {});

  std::filesystem::path executable() const override { return executable_; }
  std::vector<std::string> arguments() const override { return args_; }
  Fallible<bool> start_in_place(const std::filesystem::path& program,
                                const std::vector<std::string>& args) override;

 private:
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::function<void()> before_start_;
  std::function<void()> not_started_;
};

// The program's first step, before anything else (display, data folder): with "--version"
// it writes the version's label ("ormel 1.0.19") and ends the process; otherwise it returns.
void answer_version_option(const std::vector<std::string>& args, std::string_view version);

// Right after the "--version" answer, before the display, the single-copy check or anything
// else that a new program could die in: settles an update that waits for its first start.
// When an earlier start of the new program never got through, the previous program is back
// in place and is started here with this command line (should that fail, this run goes on).
// Gives the trial (marked with `version`, the running one's) to confirm once the page's
// first call was answered, to withdraw when this run ends harmlessly before it tried
// anything (no display, another copy runs), or to quit when the user or the system ends it
// on purpose before it got through.
UpdateTrial settle_update(const std::vector<std::string>& args, std::string_view version);

}  // namespace ormel
