#pragma once
// The one command-and-event transport of the back end: JSON lines. A call comes in as one line
//   {"id":N,"cmd":"name","args":{...}}
// and is answered once, in the order the answers are ready, as
//   {"id":N,"ok":RESULT} or {"id":N,"err":ERROR}
// while every event goes out as {"event":"name","payload":P}. The headless harness speaks it
// over standard input and output; a window hands the same lines to its page.
#include <functional>
#include <istream>
#include <string>
#include <utility>

#include "commands/dispatcher.h"
#include "core/events.h"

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

// Reads calls from `in` until it ends and hands each to `dispatcher`; a blank line is skipped,
// a line that is no JSON object is answered {"error":"not a JSON object"}, a call of an
// unknown command with the dispatcher's not-found text. Returns once every call is answered.
void run_json_lines(Dispatcher& dispatcher, std::istream& in, const LineWriter& out);

}  // namespace ormel
