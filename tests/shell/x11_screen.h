#pragma once
// An X server of the test's own (Xvfb on a display number no other test environment holds,
// stopped by its pid) and what the window tests look at through Xlib: window names, sizes, size hints,
// the initial state, input focus, keys typed (XTest), closing a window the way a window
// manager does, and screenshots.
#include <filesystem>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

struct _XDisplay;

namespace ormel::test {

// Xlib's types without Xlib's macros (its `Status` would clash with ours).
using Window = unsigned long;
using Display = ::_XDisplay;
inline constexpr int NORMAL_STATE = 1;
inline constexpr int ICONIC_STATE = 3;

class Xvfb {
 public:
  Xvfb();   // starts the server and connects; throws std::runtime_error on failure
  ~Xvfb();  // disconnects and stops the server
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display_name() const { return name_; }  // ":N"
  Display* display() const { return dpy_; }

  // The top-level windows whose name (_NET_WM_NAME or WM_NAME) is `name`.
  std::vector<Window> windows_named(const std::string& name);
  // The top-level windows whose name `fits`.
  std::vector<Window> windows_where(const std::function<bool(const std::string&)>& fits);
  // Waits until one window of that name is viewable; nullopt after timeout_ms.
  // The default only guards against a hang: a program starting on a starved machine may
  // take longer than half a minute to show its window.
  std::optional<Window> wait_for_window(const std::string& name, int timeout_ms = 120000);
  // The same for the first viewable window whose name `fits`.
  std::optional<Window> wait_for_window_where(const std::function<bool(const std::string&)>& fits,
                                              int timeout_ms = 120000);
  // Waits until no viewable window of that name is left.
  bool wait_window_gone(const std::string& name, int timeout_ms = 30000);

  struct Geometry {
    int width = 0, height = 0;
    bool viewable = false;
  };
  Geometry geometry(Window w);
  // The program's minimum size from WM_NORMAL_HINTS; nullopt when not set.
  std::optional<std::pair<int, int>> min_size(Window w);
  // WM_HINTS initial state (NormalState 1, IconicState 3); nullopt when not set.
  std::optional<int> initial_state(Window w);
  // The window that has the input focus (0 for none).
  Window focus();
  void focus_root();
  // Gives `w` the input focus and presses and releases each key (X keysym names: "Down",
  // "Return") on the keyboard, one after the other.
  void type_keys(Window w, const std::vector<std::string>& keys);
  // Moves the pointer to (x, y) of the window and clicks the left button there (XTest).
  void click(Window w, int x, int y);
  // Moves the pointer to (x, y) of the screen (XTest), with no press.
  void move_pointer(int x, int y);
  // WM_DELETE_WINDOW, as the close button of a window manager sends it.
  void close(Window w);
  // The icons of a window (_NET_WM_ICON): each its size and ARGB pixels; empty when none.
  struct Icon {
    int width = 0, height = 0;
    std::vector<uint32_t> argb;
  };
  std::vector<Icon> icons(Window w);
  // Asks for a new size, as a user dragging the window's edge does.
  void resize(Window w, int width, int height);
  // The whole screen as a PNG.
  void screenshot(const std::filesystem::path& png);
  // The colours (0xRRGGBB) of a viewable window's pixels, row by row; empty on failure.
  std::vector<uint32_t> pixels(Window w);

 private:
  ChildProcess server_;
  std::string name_;
  Display* dpy_ = nullptr;
  int lock_fd_ = -1;  // our lock on the display number (see the constructor)
};

// The window's picture once it has held still for half a second (at most 10 s).
std::vector<uint32_t> steady_picture(Xvfb& x, Window w);

}  // namespace ormel::test
