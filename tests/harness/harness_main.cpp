// The headless harness: runs the back end's start-up on a given data folder with a recording
// event sink and no window, then reads one JSON command per line on standard input and writes
// one JSON line per answer and per event on standard output. A test tool, not shipped.
//
//   ormel_harness --data-dir DIR [--no-workers] [--memory-credentials] [--record-opener FILE]
//   (--record-opener: files and links are not opened but appended to FILE, one JSON string a
//   line)
//   in:  {"id":N,"cmd":"name","args":{...}}
//   out: {"id":N,"ok":RESULT} | {"id":N,"err":ERR} | {"event":"name","payload":P}
//        | {"error":TEXT} for a line that is no JSON object or nests deeper than 64 levels
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "platform/gio_opener.h"
#include "platform/secret_store.h"
#include "state/setup.h"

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

// Deepest nesting of arrays and objects a request may have. Copying, printing or freeing a
// JSON value recurses once per level, so deeper input could end the process.
constexpr size_t MAX_REQUEST_DEPTH = 64;

// True when the text nests arrays or objects deeper than `limit`, counted on the raw text
// (brackets inside strings do not count) before anything is built from it.
bool nested_deeper_than(const std::string& text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

struct Request {
  std::string id;  // compact JSON of the request's id (null when it had none)
  std::string cmd;
  ormel::Json args;
};

// One input line as a request, or the error line that answers it. Never throws: a line of
// any shape gets an answer and the loop goes on.
std::optional<Request> read_request(const std::string& line, std::string& error_line) {
  if (nested_deeper_than(line, MAX_REQUEST_DEPTH)) {
    error_line = "{\"error\":\"input nested too deep\"}";
    return std::nullopt;
  }
  ormel::Json req = ormel::Json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    error_line = "{\"error\":\"not a JSON object\"}";
    return std::nullopt;
  }
  Request r;
  auto id = req.find("id");
  r.id = id == req.end() ? "null" : ormel::dump_compact(*id);
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string()) {
    error_line = "{\"id\":" + r.id + ",\"err\":\"the command name must be a string\"}";
    return std::nullopt;
  }
  r.cmd = cmd->get<std::string>();
  auto args = req.find("args");
  r.args = args == req.end() ? ormel::Json::object() : std::move(*args);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ormel::ShellServices services;
  bool memory_credentials = false;
  std::string opener_record;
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
    }
  }
  if (services.data_dir.empty()) {
    std::fprintf(stderr, "usage: ormel_harness --data-dir DIR [--no-workers]\n");
    return 2;
  }
  services.events = std::make_shared<PrintingSink>();
  if (opener_record.empty()) {
    ormel::install_opener(std::make_shared<ormel::GioOpener>());
  } else {
    auto opener = std::make_shared<ormel::RecordingOpener>();
    opener->set_log_file(opener_record);
    ormel::install_opener(opener);
  }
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
    std::string error_line;
    auto request = read_request(line, error_line);
    if (!request) {
      write_line(error_line);
      continue;
    }
    std::string id = request->id;
    const std::string& cmd = request->cmd;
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
    dispatcher.deliver(cmd, std::move(request->args), respond);
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outstanding == 0; });
  }
  std::fflush(stdout);
  // Detached workers still use the state: leave without running static destructors.
  _exit(0);
}
