// The headless harness: runs the back end's start-up on a given data folder with a recording
// event sink and no window, then reads one JSON command per line on standard input and writes
// one JSON line per answer and per event on standard output. A test tool, not shipped.
//
//   ormel_harness --data-dir DIR [--no-workers] [--memory-credentials]
//   in:  {"id":N,"cmd":"name","args":{...}}
//   out: {"id":N,"ok":RESULT} | {"id":N,"err":ERR} | {"event":"name","payload":P}
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app/production_commands.h"
#include "commands/dispatcher.h"
#include "platform/secret_store.h"
#include "app/setup.h"

namespace {

std::mutex out_mu;

void write_line(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintingSink final : public ormel::EventSink {
 public:
  void emit(const std::string& name, const std::string& payload_json) override {
    write_line("{\"event\":" + ormel::dump_compact(ormel::Json(name)) + ",\"payload\":" +
               payload_json + "}");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ormel::ShellServices services;
  bool memory_credentials = false;
  for (int i = 0; i < argc; ++i) services.args.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      services.data_dir = argv[++i];
    } else if (a == "--no-workers") {
      services.start_workers = false;
    } else if (a == "--memory-credentials") {
      memory_credentials = true;
    }
  }
  if (services.data_dir.empty()) {
    std::fprintf(stderr, "usage: ormel_harness --data-dir DIR [--no-workers]\n");
    return 2;
  }
  services.events = std::make_shared<PrintingSink>();
  services.window = std::make_shared<ormel::NoWindow>();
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
  dispatcher.set_state(outcome->state);

  std::mutex mu;
  std::condition_variable cv;
  size_t outstanding = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ormel::Json req = ormel::Json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      write_line("{\"error\":\"not a JSON object\"}");
      continue;
    }
    std::string id = ormel::dump_compact(req.value("id", ormel::Json(nullptr)));
    std::string cmd = req.value("cmd", std::string());
    ormel::Json args = req.contains("args") ? req["args"] : ormel::Json::object();
    {
      std::lock_guard lock(mu);
      ++outstanding;
    }
    auto respond = [&, id](ormel::Answer a) {
      write_line("{\"id\":" + id + (a.ok ? ",\"ok\":" : ",\"err\":") + a.json + "}");
      std::lock_guard lock(mu);
      --outstanding;
      cv.notify_all();
    };
    if (!dispatcher.dispatch(cmd, args, respond)) {
      respond(ormel::Answer{false,
                            ormel::dump_compact(ormel::Json(ormel::Dispatcher::not_found_text(cmd)))});
    }
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outstanding == 0; });
  }
  std::fflush(stdout);
  // Detached workers still use the state: leave without running static destructors.
  _exit(0);
}
