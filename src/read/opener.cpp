/*
 * Keeps one process-wide opener behind a mutex and forwards each open request to it;
 * RecordingOpener stores targets instead and may log them.
 */
#include "read/opener.h"

#include <cstdio>

#include "util/json.h"

namespace ormel {
namespace {

std::mutex opener_mu;
std::shared_ptr<Opener>& installed() {
  static std::shared_ptr<Opener> opener;
  return opener;
}

}  // namespace

void install_opener(std::shared_ptr<Opener> opener) {
  std::lock_guard lock(opener_mu);
  installed() = std::move(opener);
}

Expected<void, std::string> open_with_default_program(const std::string& target) {
  std::shared_ptr<Opener> opener;
  {
    std::lock_guard lock(opener_mu);
    // Copied under the lock and called after it, so a slow start does not block install_opener and
    // a replaced opener lives until its call returns.
    opener = installed();
  }
  if (!opener) return std::string("inget program för att öppna filer är installerat");
  return opener->open(target);
}

Expected<void, std::string> RecordingOpener::open(const std::string& target) {
  std::lock_guard lock(mu_);
  targets_.push_back(target);
  if (!log_file_.empty()) {
    // "ae" appends with close-on-exec; a log that cannot be opened is skipped.
    if (std::FILE* f = std::fopen(log_file_.c_str(), "ae")) {
      std::string line = dump_compact(Json(target)) + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  if (!failure_.empty()) return failure_;
  return {};
}

void RecordingOpener::set_log_file(std::string path) {
  std::lock_guard lock(mu_);
  log_file_ = std::move(path);
}

std::vector<std::string> RecordingOpener::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

}  // namespace ormel
