/*
 * Starts a private Xvfb server for the tests and lets them look at and drive the top-level windows
 * on it. The constructor first claims a display number through a lock file, then starts the
 * server, waits until it reports that same number and connects, retrying for a while. Every query
 * and action then goes through that one connection, and most end with XSync so the server has
 * handled the request before the call returns. The destructor closes the connection, stops the
 * server and only then releases the lock.
 */
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/file.h>
#include <unistd.h>

#include "x11_screen.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace ormel::test {
namespace {

// Prefers the UTF-8 _NET_WM_NAME, reading up to 1024 longs of it, and falls back to WM_NAME when
// that property is missing or empty. A window with neither name yields an empty string.
std::string window_name(Display* dpy, Window w) {
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    std::string s(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (!s.empty()) return s;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    std::string s(name);
    XFree(name);
    return s;
  }
  return {};
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A display number of our own. Xvfb's own choice (-displayfd alone) looks only at the sockets
// it can bind, and the abstract one belongs to the network namespace: two test environments
// at once (a second run, a benchmark) then take the same number, and their programs reach the
// other one's server through the shared socket file. A number is ours while we hold the lock
// on our file for it and no X server of anyone else has its lock file or socket there.
int take_display_number(int& lock_fd) {
  // Numbers 10 to 999 are tried in order: if 10 is locked by another run or already has an X lock
  // file or socket, 11 is tried next, and so on.
  for (int n = 10; n < 1000; ++n) {
    const std::string ours = "/tmp/ormel-xvfb-" + std::to_string(n) + ".lock";
    int fd = ::open(ours.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // The lock is non-blocking, so a number another run holds is skipped at once. Closing the
    // descriptor on the following skips releases the lock again.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const std::string num = std::to_string(n);
    if (std::filesystem::exists("/tmp/.X" + num + "-lock") ||
        std::filesystem::exists("/tmp/.X11-unix/X" + num)) {
      ::close(fd);
      continue;
    }
    // The descriptor stays open in lock_fd so the flock lasts as long as this Xvfb object.
    lock_fd = fd;
    return n;
  }
  throw std::runtime_error("no free display number for Xvfb");
}

}  // namespace

Xvfb::Xvfb() {
  const std::string number = std::to_string(take_display_number(lock_fd_));
  // -displayfd: the server writes its number to stdout once it takes connections.
  server_.start({"Xvfb", ":" + number, "-displayfd", "1", "-screen", "0", "1400x900x24",
                 "-nolisten", "tcp"},
                {.capture_stdout = true});
  std::string line;
  // The reported number must equal the one we locked. Any other line, or none before the read
  // gives up, counts as a failed start.
  if (!server_.read_line(line, 30000) || line != number)
    throw std::runtime_error("Xvfb did not start on display :" + number);
  name_ = ":" + line;
  // The server may report its number slightly before a connection succeeds, so connecting is
  // retried up to 100 times, 50 ms apart, about five seconds in all.
  for (int i = 0; i < 100 && !dpy_; ++i) {
    dpy_ = XOpenDisplay(name_.c_str());
    if (!dpy_) sleep_ms(50);
  }
  if (!dpy_) throw std::runtime_error("cannot connect to Xvfb " + name_);
  // Windows come and go while the tests look at them: a request about a window that is gone
  // fails quietly instead of ending the test process.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
}

// The connection is closed before the server stops, and the lock is released last, so no other run
// can claim the number while this server still holds its socket.
Xvfb::~Xvfb() {
  if (dpy_) XCloseDisplay(dpy_);
  server_.stop();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the number is free again once the server is gone
}

std::vector<Window> Xvfb::windows_named(const std::string& name) {
  return windows_where([&](const std::string& n) { return n == name; });
}

// Only direct children of the root are examined, which are the top-level windows. The XSync first
// makes windows from earlier requests visible to the query.
std::vector<Window> Xvfb::windows_where(const std::function<bool(const std::string&)>& fits) {
  std::vector<Window> out;
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  XSync(dpy_, False);
  if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i)
    if (fits(window_name(dpy_, children[i]))) out.push_back(children[i]);
  if (children) XFree(children);
  return out;
}

std::optional<Window> Xvfb::wait_for_window(const std::string& name, int timeout_ms) {
  return wait_for_window_where([&](const std::string& n) { return n == name; }, timeout_ms);
}

std::optional<Window> Xvfb::wait_for_window_where(
    const std::function<bool(const std::string&)>& fits, int timeout_ms) {
  // With timeout_ms 1000 this polls at waited = 0, 50, ... 1000, which is 21 rounds. Each round's
  // query time comes on top of the 50 ms sleep, so the real wait can be longer. A window that
  // exists but is not viewable does not count.
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    for (Window w : windows_where(fits))
      if (geometry(w).viewable) return w;
    sleep_ms(50);
  }
  return std::nullopt;
}

bool Xvfb::wait_window_gone(const std::string& name, int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    bool any = false;
    // Finishes as soon as no window of that name is viewable, including when none exists at all.
    for (Window w : windows_named(name)) any = any || geometry(w).viewable;
    if (!any) return true;
    sleep_ms(50);
  }
  return false;
}

Xvfb::Geometry Xvfb::geometry(Window w) {
  XWindowAttributes a{};
  Geometry g;
  // On failure the default Geometry is returned, which is how windows that are already gone show
  // up.
  if (!XGetWindowAttributes(dpy_, w, &a)) return g;
  g.width = a.width;
  g.height = a.height;
  g.viewable = a.map_state == IsViewable;
  return g;
}

std::optional<std::pair<int, int>> Xvfb::min_size(Window w) {
  XSizeHints hints{};
  long supplied = 0;
  // A size is returned only when the window's normal hints set PMinSize.
  if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize))
    return std::nullopt;
  return std::make_pair(hints.min_width, hints.min_height);
}

std::optional<int> Xvfb::initial_state(Window w) {
  XWMHints* hints = XGetWMHints(dpy_, w);
  if (!hints) return std::nullopt;
  std::optional<int> state;
  // The initial state is reported only when the hints carry StateHint. Otherwise the result is
  // empty even though hints exist.
  if (hints->flags & StateHint) state = hints->initial_state;
  XFree(hints);
  return state;
}

Window Xvfb::focus() {
  Window w = None;
  int revert = 0;
  XGetInputFocus(dpy_, &w, &revert);
  return w;
}

void Xvfb::focus_root() {
  XSetInputFocus(dpy_, DefaultRootWindow(dpy_), RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
}

void Xvfb::type_keys(Window w, const std::vector<std::string>& keys) {
  XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
  XSync(dpy_, False);
  for (const std::string& key : keys) {
    // Each key is a keysym name as XStringToKeysym takes it, and is sent as a press followed by a
    // release.
    KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(key.c_str()));
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
    sleep_ms(100);  // one key at a time, as a person types
  }
}

void Xvfb::click(Window w, int x, int y) {
  int rx = 0, ry = 0;
  Window child = 0;
  // x and y are relative to w and are turned into root coordinates, because the XTest motion below
  // works in screen coordinates.
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
  // -1 selects the current screen. The press and release use button 1.
  XTestFakeMotionEvent(dpy_, -1, rx, ry, CurrentTime);
  XSync(dpy_, False);
  sleep_ms(50);  // the pointer comes to rest before the press, as a hand's does
  XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XSync(dpy_, False);
}

void Xvfb::move_pointer(int x, int y) {
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XSync(dpy_, False);
}

// Asks the window's client to close it through the WM_DELETE_WINDOW protocol instead of destroying
// the window, so the client's own close handling runs.
void Xvfb::close(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy_, w, False, NoEventMask, &e);
  XSync(dpy_, False);
}

std::vector<Xvfb::Icon> Xvfb::icons(Window w) {
  std::vector<Icon> out;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XSync(dpy_, False);
  if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_ICON", False), 0, 1 << 22, False,
                         XA_CARDINAL, &type, &format, &n, &after, &data) != Success ||
      !data)
    return out;
  // Format 32 comes as one long per item: width, height, then width * height pixels, repeated.
  const long* v = reinterpret_cast<const long*>(data);
  // Example: items [2, 2, p0, p1, p2, p3, 1, 1, q0] give a 2x2 icon and a 1x1 icon, with i moving
  // 0, 6, 9. A non-positive size or too few remaining items ends the parse, keeping the icons read
  // so far.
  for (unsigned long i = 0; format == 32 && i + 2 <= n;) {
    Icon icon{static_cast<int>(v[i]), static_cast<int>(v[i + 1]), {}};
    unsigned long pixels = static_cast<unsigned long>(icon.width) * icon.height;
    if (icon.width <= 0 || icon.height <= 0 || i + 2 + pixels > n) break;
    for (unsigned long k = 0; k < pixels; ++k)
      icon.argb.push_back(static_cast<uint32_t>(v[i + 2 + k]));
    i += 2 + pixels;
    out.push_back(std::move(icon));
  }
  XFree(data);
  return out;
}

void Xvfb::resize(Window w, int width, int height) {
  XResizeWindow(dpy_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(dpy_, False);
}

void Xvfb::screenshot(const std::filesystem::path& png) {
  Window root = DefaultRootWindow(dpy_);
  XWindowAttributes a{};
  XGetWindowAttributes(dpy_, root, &a);
  XImage* img = XGetImage(dpy_, root, 0, 0, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!img) return;
  // The pixbuf has three bytes per pixel and no alpha. Rows are stride bytes apart, which can
  // exceed width * 3.
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      guchar* d = px + y * stride + x * 3;
      // Each masked channel is shifted down to one byte. With masks 0xff0000, 0x00ff00 and
      // 0x0000ff, pixel 0x336699 becomes the bytes 0x33, 0x66 and 0x99.
      d[0] = static_cast<guchar>((p & img->red_mask) >> 16);
      d[1] = static_cast<guchar>((p & img->green_mask) >> 8);
      d[2] = static_cast<guchar>(p & img->blue_mask);
    }
  }
  XDestroyImage(img);
  std::filesystem::create_directories(png.parent_path());
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

std::vector<uint32_t> Xvfb::pixels(Window w) {
  std::vector<uint32_t> out;
  XWindowAttributes a{};
  // A window that is not viewable, or whose attributes cannot be read, yields an empty vector.
  if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return out;
  XImage* img = XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(a.width),
                          static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!img) return out;
  out.reserve(static_cast<size_t>(a.width) * static_cast<size_t>(a.height));
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // The masked channels are kept in place, not shifted, one value per pixel in row order. The
      // values serve for comparing pictures with each other.
      out.push_back(static_cast<uint32_t>((p & img->red_mask) | (p & img->green_mask) |
                                          (p & img->blue_mask)));
    }
  XDestroyImage(img);
  return out;
}

// Compares pictures of w taken 500 ms apart and stops at the first pair that match, after at most
// 20 more pictures, about ten seconds. If the picture never settles, the last one taken is
// returned anyway.
std::vector<uint32_t> steady_picture(Xvfb& x, Window w) {
  std::vector<uint32_t> before = x.pixels(w);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto now = x.pixels(w);
    if (now == before) break;
    before = std::move(now);
  }
  return before;
}

}  // namespace ormel::test
