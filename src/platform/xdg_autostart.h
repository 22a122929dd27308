#pragma once
// Start at login on a freedesktop desktop: the autostart entry
// $XDG_CONFIG_HOME/autostart/se.ormel.mail.desktop, whose Exec line starts this program with
// "--autostart". The user may switch it off in the desktop's list of start-up programs, which
// writes Hidden=true or X-GNOME-Autostart-enabled=false into it.
#include <filesystem>
#include <optional>
#include <string>

#include "core/autostart.h"

namespace ormel {

class XdgAutostart final : public AutostartFile {
 public:
  struct Options {
    // The program the entry starts; empty: this process's own executable.
    std::filesystem::path executable = {};
    // The configuration folder; empty: $XDG_CONFIG_HOME (when absolute), else ~/.config,
    // looked up on every call.
    std::filesystem::path config_home = {};
  };
  XdgAutostart() = default;
  explicit XdgAutostart(Options options) : options_(std::move(options)) {}

  // Writes the whole entry, switched on, atomically (a temporary file beside it, flushed to
  // disk, renamed over it); an entry the user had switched off is switched on again.
  Expected<void, std::string> enable() override;
  Expected<void, std::string> disable() override;
  // True when the entry exists, its Exec line starts this program and it is not switched off.
  // A missing entry is false; one that cannot be read is an error.
  Expected<bool, std::string> is_enabled() override;

  // Where the entry is (or would be); nullopt when no configuration folder can be found.
  std::optional<std::filesystem::path> entry_path() const;

 private:
  std::filesystem::path executable() const;
  Options options_;
};

}  // namespace ormel
