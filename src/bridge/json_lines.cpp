/*
 * Turns lines of text into calls and answers. read_call checks nesting depth on the raw text, then
 * parses; when parsing fails it repairs bad UTF-8 and lone escaped surrogates only to recover the
 * id for the fault answer. run_json_lines answers faults at once and hands each good call to the
 * dispatcher with a callback that wraps the answer and lowers a counter shared under a mutex. It
 * returns only once that counter is back to zero. Events go out through the same kind of line
 * writer, wrapped with their name.
 */
#include "bridge/json_lines.h"

#include <condition_variable>
#include <mutex>

#include "util/utf8_text.h"

namespace ormel {
namespace {

// The value of a "\uXXXX" escape starting at `pos`, or -1 when there is none.
long escaped_unit(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long v = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with every byte that is not UTF-8 replaced by U+FFFD, and every escaped surrogate
// without its other half by "\uFFFD": what is left of a spoilt call, to read its id from.
std::string repaired_call_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t len = decode_utf8_at(text, i, c);
    // A byte that starts no valid UTF-8 sequence becomes the three bytes of U+FFFD, and the scan
    // moves on by one byte.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // Escapes are handled only inside strings, so an escaped quote never toggles in_string.
    if (in_string && c == '\\') {
      long unit = escaped_unit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long next = escaped_unit(text, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          out.append(text, i, 12);
          i += 12;
        } else {
          out += "\\uFFFD";
          i += 6;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += "\\uFFFD";
        i += 6;
      } else {
        // Any other escape is copied as two bytes so its second byte is not read as a quote; a
        // backslash that ends the text is copied alone.
        out.append(text, i, i + 1 < text.size() ? 2 : 1);
        i += 2;
      }
      continue;
    }
    if (c == '"') in_string = !in_string;
    out.append(text, i, len);
    i += len;
  }
  return out;
}

}  // namespace

void JsonLinesEventSink::emit(const std::string& name, const std::string& payload_json) {
  // The name goes through the JSON writer so quotes in it are escaped; the payload is placed as
  // given.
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
      // With limit 64, the 65th unclosed '[' or '{' returns true; a closing bracket at depth 0 is
      // ignored, so stray closers cannot wrap the unsigned count.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Expected<Call, CallFault> read_call(const std::string& text) {
  if (nested_deeper_than(text, MAX_CALL_DEPTH)) return CallFault{CallFault::Kind::TooDeep};
  // Exceptions are off, so bad text gives a discarded value rather than a throw.
  Json req = Json::parse(text, nullptr, false);
  if (req.is_discarded()) {
    // Spoilt only by its text: answered with its id where that can still be read.
    Json repaired = Json::parse(repaired_call_text(text), nullptr, false);
    // The repaired parse only supplies the id; the call is still refused. A repaired text that is
    // no object falls through to NotAnObject.
    if (repaired.is_object()) {
      auto id = repaired.find("id");
      return CallFault{CallFault::Kind::BadText,
                       id == repaired.end() ? "null" : dump_compact(*id)};
    }
  }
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
  // args is not checked to be an object here; read_args treats a non-object as having no keys.
  call.args = args == req.end() ? Json::object() : std::move(*args);
  return call;
}

void run_json_lines(Dispatcher& dispatcher, std::istream& in, const LineWriter& out) {
  std::mutex mu;
  std::condition_variable cv;
  size_t outstanding = 0;

  std::string line;
  while (std::getline(in, line)) {
    // Lines of only spaces, tabs or a carriage return are skipped.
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
        case CallFault::Kind::BadText:
          out("{\"id\":" + fault.id +
              ",\"err\":\"the call must be UTF-8 text without lone surrogates\"}");
          break;
      }
      continue;
    }
    {
      // The count rises before deliver, since the answer may come before deliver returns and would
      // otherwise bring the count below zero.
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
  // Waiting here keeps mu, cv and outstanding, which respond holds by reference, alive until the
  // last answer.
  cv.wait(lock, [&] { return outstanding == 0; });
}

}  // namespace ormel
