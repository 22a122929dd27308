#pragma once
// What the updater needs of the running process: which executable it is, this run's
// arguments, and starting the new program in its place. The real side (src/platform)
// replaces the process image; tests use a fake that records the start.
#include <filesystem>
#include <string>
#include <vector>

#include "update/fault.h"

namespace ormel {

class ProcessSide {
 public:
  virtual ~ProcessSide() = default;
  // The running program's executable file (its path at start).
  virtual std::filesystem::path executable() const = 0;
  // This run's command line, the program's own name first.
  virtual std::vector<std::string> arguments() const = 0;
  // Starts `program` with `args` and ends this run. Returns only when that did not happen:
  // with a fault, or (a fake) having recorded the start.
  virtual Fallible<bool> start_in_place(const std::filesystem::path& program,
                                        const std::vector<std::string>& args) = 0;
};

}  // namespace ormel
