#pragma once
// What the back end asks of the program's one window ("main"). The GTK shell implements it;
// the harness and tests use a fake. Every operation may be refused; callers that only change
// looks ignore the refusal.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/texts.h"
#include "util/expected.h"

namespace ormel {

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // False when there is no window of that label or the request was refused.
  virtual bool minimize(const std::string& label) = 0;
  virtual bool set_title(const std::string& title) = 0;
  // RGBA pixels of the unread picture (32 x 32), or empty to remove it.
  virtual bool set_unread_picture(const std::vector<uint8_t>& rgba) = 0;
  // Hands a print request for the page to the window's event loop without waiting for the
  // print dialog; the cause when it cannot be handed over.
  virtual Expected<void, std::string> print() = 0;
};

// No window at all: every request is refused.
class NoWindow final : public WindowOps {
 public:
  bool minimize(const std::string&) override { return false; }
  bool set_title(const std::string&) override { return false; }
  bool set_unread_picture(const std::vector<uint8_t>&) override { return false; }
  Expected<void, std::string> print() override { return std::string(NO_WINDOW_CAUSE); }
};

// Takes every request and remembers it. With a log file (the harness), each request is also
// appended there as one JSON line: {"op":"title","title":…}, {"op":"unread_picture","rgba":[…]}
// ([] removes it), {"op":"print"}, {"op":"minimize","label":…}.
class RecordingWindow final : public WindowOps {
 public:
  bool minimize(const std::string& label) override;
  bool set_title(const std::string& title) override;
  bool set_unread_picture(const std::vector<uint8_t>& rgba) override;
  Expected<void, std::string> print() override;
  void set_log_file(std::string path);

  struct State {
    std::vector<std::string> titles;             // every title set, in order
    std::vector<std::vector<uint8_t>> pictures;  // every picture set or removed (empty)
    int prints = 0;
    std::vector<std::string> minimized;
  };
  State state() const;

 private:
  void log(const std::string& line);
  mutable std::mutex mu_;
  std::string log_file_;
  State state_;
};

}  // namespace ormel
