/*
 * Records each window request in State under one mutex and, when a log file is set, appends the
 * request as one compact JSON line. Every request reports success. state() returns a copy taken
 * under the lock, so a reader sees a consistent snapshot.
 */
#include "core/window.h"

#include <cstdio>

#include "util/json.h"

namespace ormel {

bool RecordingWindow::minimize(const std::string& label) {
  std::lock_guard lock(mu_);
  state_.minimized.push_back(label);
  log(dump_compact(Json{{"op", "minimize"}, {"label", label}}));
  return true;
}

bool RecordingWindow::set_title(const std::string& title) {
  std::lock_guard lock(mu_);
  state_.titles.push_back(title);
  log(dump_compact(Json{{"op", "title"}, {"title", title}}));
  return true;
}

bool RecordingWindow::set_unread_picture(const std::vector<uint8_t>& rgba) {
  std::lock_guard lock(mu_);
  state_.pictures.push_back(rgba);
  log(dump_compact(Json{{"op", "unread_picture"}, {"rgba", rgba}}));
  return true;
}

Expected<void, std::string> RecordingWindow::print() {
  std::lock_guard lock(mu_);
  ++state_.prints;
  log(dump_compact(Json{{"op", "print"}}));
  return {};
}

void RecordingWindow::set_log_file(std::string path) {
  std::lock_guard lock(mu_);
  log_file_ = std::move(path);
}

RecordingWindow::State RecordingWindow::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Called with mu_ already held, so lines from concurrent requests never interleave. An empty path
// turns logging off; the file is opened in append mode for each line ("e" is close-on-exec in
// glibc), and a failed open is ignored.
void RecordingWindow::log(const std::string& line) {
  if (log_file_.empty()) return;
  if (std::FILE* f = std::fopen(log_file_.c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace ormel
