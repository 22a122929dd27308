// The headless harness: runs the back end's start-up on a given data folder with a recording
// event sink and no window, then reads one JSON command per line on standard input and writes
// one JSON line per answer and per event on standard output. A test tool, not shipped.
//
//   ormel_harness --data-dir DIR [--no-workers] [--memory-credentials] [--record-opener FILE]
//                 [--record-window FILE]
//   (--record-opener: files and links are not opened but appended to FILE, one JSON string a
//   line; --record-window: a window that takes every request and appends it to FILE, one JSON
//   object a line; without it there is no window. Start at login is the real autostart entry
//   under $XDG_CONFIG_HOME.)
//   in:  {"id":N,"cmd":"name","args":{...}}
//   out: {"id":N,"ok":RESULT} | {"id":N,"err":ERR} | {"event":"name","payload":P}
//        | {"error":TEXT} for a line that is no JSON object or nests deeper than 64 levels
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/production_commands.h"
#include "app/setup.h"
#include "bridge/json_lines.h"
#include "commands/dispatcher.h"
#include "platform/gio_opener.h"
#include "platform/secret_store.h"
#include "platform/xdg_autostart.h"

namespace {

std::mutex out_mu;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ormel::ShellServices services;
  bool memory_credentials = false;
  std::string opener_record;
  std::string window_record;
  for (int i = 0; i < argc; ++i) services.args.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      services.data_dir = argv[++i];
    } else if (a == "--no-workers") {
      services.start_workers = false;
    } else if (a == "--memory-credentials") {
      memory_credentials = true;
    } else if (a == "--record-opener" && i + 1 < argc) {
      opener_record = argv[++i];
    } else if (a == "--record-window" && i + 1 < argc) {
      window_record = argv[++i];
    }
  }
  if (services.data_dir.empty()) {
    std::fprintf(stderr, "usage: ormel_harness --data-dir DIR [--no-workers]\n");
    return 2;
  }
  services.events = std::make_shared<ormel::JsonLinesEventSink>(write_line);
  if (opener_record.empty()) {
    ormel::install_opener(std::make_shared<ormel::GioOpener>());
  } else {
    auto opener = std::make_shared<ormel::RecordingOpener>();
    opener->set_log_file(opener_record);
    ormel::install_opener(opener);
  }
  if (window_record.empty()) {
    services.window = std::make_shared<ormel::NoWindow>();
  } else {
    auto window = std::make_shared<ormel::RecordingWindow>();
    window->set_log_file(window_record);
    services.window = window;
  }
  if (memory_credentials) {
    services.credentials = std::make_shared<ormel::MemoryCredentialStore>();
  } else {
    services.credentials = std::make_shared<ormel::SecretServiceStore>();
  }

  auto outcome = ormel::setup_app(services);
  if (!outcome) {
    std::fprintf(stderr, "ormel_harness: start-up failed: %s\n", outcome.error().message.c_str());
    return 1;
  }
  if (outcome->another_copy_running) {
    std::fprintf(stderr, "ormel_harness: Ormel körs redan med den här datamappen.\n");
    return 0;
  }

  ormel::Dispatcher dispatcher(ormel::production_commands(), services.window);
  dispatcher.set_autostart_file(std::make_shared<ormel::XdgAutostart>());
  dispatcher.set_state(outcome->state);

  ormel::run_json_lines(dispatcher, std::cin, write_line);
  std::fflush(stdout);
  // Detached workers still use the state: leave without running static destructors.
  _exit(0);
}
