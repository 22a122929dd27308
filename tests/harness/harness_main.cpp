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
//   line)
//   [--update-endpoint URL --update-key KEY]: the updater asks URL (instead of the build's
//   update host) and trusts KEY (a minisign public key); the CA comes from SSL_CERT_FILE.
//   Without them check_update cannot start and nothing reaches any update host.
//   [--report-start]: the first line out is {"started":{"version":V,"args":[...]}}, this
//   build's version and its command line (a test sees which program an update started).
//   --version: writes "ormel V" and ends, as the program does.
//   [--power-cut-notes DIR]: the store is written through the power-cut file system
//   (support/power_cut.h), noting into DIR, so a test can kill the harness and cut the power.
//   ORMEL_HARNESS_DIE_AT_START=V in the environment: the harness of version V kills itself
//   after its start line, before its start got through (a new version that cannot start).
//   ORMEL_HARNESS_DIE_AT_FIRST_ANSWER=V: the harness of version V kills itself when its first
//   answer is ready, before writing it (a new version whose page never gets an answer).
//   in:  {"id":N,"cmd":"name","args":{...}}
//   out: {"id":N,"ok":RESULT} | {"id":N,"err":ERR} | {"event":"name","payload":P}
//        | {"error":TEXT} for a line that is no JSON object or nests deeper than 64 levels
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/production_commands.h"
#include "app/setup.h"
#include "bridge/json_lines.h"
#include "commands/dispatcher.h"
#include "outbox/flush.h"
#include "platform/gio_network.h"
#include "platform/gio_opener.h"
#include "platform/secret_store.h"
#include "platform/xdg_autostart.h"
#include "platform/self_process.h"
#include "shell/config.h"
#include "support/power_cut.h"
#include "update/updater.h"

// The version this harness reports and updates from: the program's, or another one for the
// build that plays the new version in update tests.
#ifndef ORMEL_HARNESS_VERSION
#define ORMEL_HARNESS_VERSION ormel::shell::APP_VERSION
#endif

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
  std::string update_endpoint;
  std::string update_key;
  bool report_start = false;
  for (int i = 0; i < argc; ++i) services.args.emplace_back(argv[i]);
  ormel::answer_version_option(services.args, ORMEL_HARNESS_VERSION);
  ormel::UpdateTrial update_trial = ormel::settle_update(services.args, ORMEL_HARNESS_VERSION);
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
    } else if (a == "--update-endpoint" && i + 1 < argc) {
      update_endpoint = argv[++i];
    } else if (a == "--update-key" && i + 1 < argc) {
      update_key = argv[++i];
    } else if (a == "--report-start") {
      report_start = true;
    } else if (a == "--power-cut-notes" && i + 1 < argc) {
      ormel::test::power_cut::install(argv[++i]);
    }
  }
  if (services.data_dir.empty()) {
    std::fprintf(stderr, "usage: ormel_harness --data-dir DIR [--no-workers]\n");
    return 2;
  }
  if (report_start) {
    ormel::Json started = {{"version", ORMEL_HARNESS_VERSION}, {"args", services.args}};
    write_line(ormel::dump_compact(ormel::Json{{"started", started}}));
  }
  // A start that dies before it got through (what a broken new version does).
  if (const char* v = std::getenv("ORMEL_HARNESS_DIE_AT_START"); v && v == std::string(ORMEL_HARNESS_VERSION))
    ::kill(::getpid(), SIGKILL);
  if (!update_endpoint.empty()) {
    ormel::UpdateSettings settings = ormel::build_update_settings(ORMEL_HARNESS_VERSION);
    settings.endpoint = update_endpoint;
    if (!update_key.empty()) settings.public_key = update_key;
    // No line is cut in two by the new program taking this process's place.
    auto process = std::make_shared<ormel::SelfProcess>(
        services.args, [] { out_mu.lock(); }, [] { out_mu.unlock(); });
    ormel::install_updater(std::make_shared<ormel::Updater>(settings, process));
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
  services.network = std::make_shared<ormel::GioNetworkMonitor>();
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
    update_trial.withdraw();
    return 0;
  }

  ormel::Dispatcher dispatcher(ormel::production_commands(), services.window);
  dispatcher.set_autostart_file(std::make_shared<ormel::XdgAutostart>());
  dispatcher.set_state(outcome->state);

  // As in the window: the first answered call confirms the first start of a new program.
  std::once_flag answered;
  const char* die_at_answer = std::getenv("ORMEL_HARNESS_DIE_AT_FIRST_ANSWER");
  const bool dies = die_at_answer && die_at_answer == std::string(ORMEL_HARNESS_VERSION);
  ormel::run_json_lines(dispatcher, std::cin, [&](const std::string& line) {
    if (dies) ::kill(::getpid(), SIGKILL);
    write_line(line);
    std::call_once(answered, [&] { update_trial.confirm(); });
  });
  std::fflush(stdout);
  // As the window's exit does: no log left behind.
  ormel::write_back_store_log(*outcome->state);
  // Detached workers still use the state: leave without running static destructors.
  _exit(0);
}
