#include "bridge/json_lines.h"

#include <condition_variable>
#include <mutex>

#include "util/json.h"

namespace ormel {

void JsonLinesEventSink::emit(const std::string& name, const std::string& payload_json) {
  out_("{\"event\":" + dump_compact(Json(name)) + ",\"payload\":" + payload_json + "}");
}

void run_json_lines(Dispatcher& dispatcher, std::istream& in, const LineWriter& out) {
  std::mutex mu;
  std::condition_variable cv;
  size_t outstanding = 0;

  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json req = Json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
      out("{\"error\":\"not a JSON object\"}");
      continue;
    }
    std::string id = dump_compact(req.value("id", Json(nullptr)));
    std::string cmd = req.value("cmd", std::string());
    Json args = req.contains("args") ? req["args"] : Json::object();
    {
      std::lock_guard lock(mu);
      ++outstanding;
    }
    auto respond = [&, id](Answer a) {
      out("{\"id\":" + id + (a.ok ? ",\"ok\":" : ",\"err\":") + a.json + "}");
      std::lock_guard lock(mu);
      --outstanding;
      cv.notify_all();
    };
    if (!dispatcher.dispatch(cmd, args, respond)) {
      respond(Answer{false, dump_compact(Json(Dispatcher::not_found_text(cmd)))});
    }
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outstanding == 0; });
}

}  // namespace ormel
