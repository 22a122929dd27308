#pragma once
// Hands a file or a web address to the desktop's default program for it. The real opener
// (GIO, src/platform/) is installed by the program at start; tests and the harness install a
// recording one. The opener is process-wide because open_url runs without the shared state.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/expected.h"

namespace ormel {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the default program for `target` (an absolute file path, or an http/https address)
  // without waiting for it. The error text when no program could be started.
  virtual Expected<void, std::string> open(const std::string& target) = 0;
};

// Installs the opener every later open_with_default_program uses (null: none).
void install_opener(std::shared_ptr<Opener> opener);

// Starts the default program for a file path or a web address. Without an installed opener
// nothing is started and the answer is an error.
Expected<void, std::string> open_with_default_program(const std::string& target);

// Remembers every target and starts nothing; answers `failure` as the error when it is set.
// With a log file (the harness), each target is also appended there as a JSON string line.
class RecordingOpener final : public Opener {
 public:
  explicit RecordingOpener(std::string failure = {}) : failure_(std::move(failure)) {}
  Expected<void, std::string> open(const std::string& target) override;
  std::vector<std::string> targets() const;
  void set_log_file(std::string path);

 private:
  std::string failure_;
  std::string log_file_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace ormel
