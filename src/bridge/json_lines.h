#pragma once
// The one command-and-event transport of the back end: JSON lines. A call comes in as one line
//   {"id":N,"cmd":"name","args":{...}}
// and is answered once, in the order the answers are ready, as
//   {"id":N,"ok":RESULT} or {"id":N,"err":ERROR}
// while every event goes out as {"event":"name","payload":P}. The headless harness speaks it
// over standard input and output; a window hands the same lines to its page.
#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "commands/dispatcher.h"
#include "core/events.h"
#include "util/expected.h"
#include "util/json.h"

namespace ormel {

// Writes one whole line (without its line feed). Called from any thread; the writer keeps
// lines whole.
using LineWriter = std::function<void(const std::string& line)>;

// Events as lines through `out`.
class JsonLinesEventSink final : public EventSink {
 public:
  explicit JsonLinesEventSink(LineWriter out) : out_(std::move(out)) {}
  void emit(const std::string& name, const std::string& payload_json) override;

 private:
  LineWriter out_;
};

// Deepest nesting of arrays and objects a call may have. Copying, printing or freeing a JSON
// value recurses once per level, so deeper input could end the process.
inline constexpr size_t MAX_CALL_DEPTH = 64;

// True when the text nests arrays or objects deeper than `limit`, counted on the raw text
// (brackets inside strings do not count) before anything is built from it.
bool nested_deeper_than(std::string_view text, size_t limit);

// One call as a transport receives it.
struct Call {
  std::string id;  // compact JSON of the call's id ("null" when it had none)
  std::string cmd;
  Json args;  // as sent; an empty object when there were none
};

// Why a text is no call.
struct CallFault {
  enum class Kind {
    TooDeep,        // nested deeper than MAX_CALL_DEPTH
    NotAnObject,    // no JSON, or JSON but no object
    NameNotString,  // "cmd" missing or not a string
    BadText,        // a JSON object but for bytes that are not UTF-8 or a lone surrogate
  };
  Kind kind;
  std::string id = "null";  // the call's id as compact JSON, once it is known
};

// Reads one call. Never throws: text of any shape is a call or a fault.
Expected<Call, CallFault> read_call(const std::string& text);

// Reads calls from `in` until it ends and hands each to `dispatcher`; a blank line is skipped,
// a line nested too deep is answered {"error":"input nested too deep"}, a line that is no JSON
// object {"error":"not a JSON object"}, a call whose command name is no string
// {"id":N,"err":"the command name must be a string"}, a call that would be one but for bytes
// that are not UTF-8 or a lone surrogate {"id":N,"err":"the call must be UTF-8 text without
// lone surrogates"} (N as far as it can be read; null otherwise), a call of an unknown command
// with the dispatcher's not-found text. Returns once every call is answered.
void run_json_lines(Dispatcher& dispatcher, std::istream& in, const LineWriter& out);

}  // namespace ormel
