#pragma once
// What the back end asks of the program's one window ("main"). The GTK shell implements it;
// the harness and tests use a fake. Every operation may be refused; callers that only change
// looks ignore the refusal.
#include <cstdint>
#include <string>
#include <vector>

namespace ormel {

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // False when there is no window of that label or the request was refused.
  virtual bool minimize(const std::string& label) = 0;
  virtual bool set_title(const std::string& title) = 0;
  // RGBA pixels of the unread picture (32 x 32), or empty to remove it.
  virtual bool set_unread_picture(const std::vector<uint8_t>& rgba) = 0;
  virtual bool print() = 0;
};

// No window at all: every request is refused.
class NoWindow final : public WindowOps {
 public:
  bool minimize(const std::string&) override { return false; }
  bool set_title(const std::string&) override { return false; }
  bool set_unread_picture(const std::vector<uint8_t>&) override { return false; }
  bool print() override { return false; }
};

}  // namespace ormel
