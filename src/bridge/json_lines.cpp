#include "bridge/json_lines.h"

#include <condition_variable>
#include <mutex>

namespace ormel {

void JsonLinesEventSink::emit(const std::string& name, const std::string& payload_json) {
  out_("{\"event\":" + dump_compact(Json(name)) + ",\"payload\":" + payload_json + "}");
}

bool nested_deeper_than(std::string_view text, size_t limit) {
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

Expected<Call, CallFault> read_call(const std::string& text) {
  if (nested_deeper_than(text, MAX_CALL_DEPTH)) return CallFault{CallFault::Kind::TooDeep};
  Json req = Json::parse(text, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return CallFault{CallFault::Kind::NotAnObject};
  Call call;
  auto id = req.find("id");
  call.id = id == req.end() ? "null" : dump_compact(*id);
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string()) {
    return CallFault{CallFault::Kind::NameNotString, std::move(call.id)};
  }
  call.cmd = cmd->get<std::string>();
  auto args = req.find("args");
  call.args = args == req.end() ? Json::object() : std::move(*args);
  return call;
}

void run_json_lines(Dispatcher& dispatcher, std::istream& in, const LineWriter& out) {
  std::mutex mu;
  std::condition_variable cv;
  size_t outstanding = 0;

  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto call = read_call(line);
    if (!call) {
      const CallFault& fault = call.error();
      switch (fault.kind) {
        case CallFault::Kind::TooDeep:
          out("{\"error\":\"input nested too deep\"}");
          break;
        case CallFault::Kind::NotAnObject:
          out("{\"error\":\"not a JSON object\"}");
          break;
        case CallFault::Kind::NameNotString:
          out("{\"id\":" + fault.id + ",\"err\":\"the command name must be a string\"}");
          break;
      }
      continue;
    }
    {
      std::lock_guard lock(mu);
      ++outstanding;
    }
    auto respond = [&, id = call->id](Answer a) {
      // The line is built in the answer's own text: a long list is not copied again.
      a.json.insert(0, "{\"id\":" + id + (a.ok ? ",\"ok\":" : ",\"err\":"));
      a.json += '}';
      out(a.json);
      std::lock_guard lock(mu);
      --outstanding;
      cv.notify_all();
    };
    dispatcher.deliver(call->cmd, std::move(call->args), respond);
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outstanding == 0; });
}

}  // namespace ormel
