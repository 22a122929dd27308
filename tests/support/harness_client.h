#pragma once
// Drives the headless harness as a child process: send commands as JSON lines, read answers
// and events back. Integration tests use it to reach the real back end the way the page does.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace ormel::test {

struct HarnessOptions {
  std::filesystem::path data_dir;
  bool workers = false;
  bool memory_credentials = true;
  std::vector<std::string> extra_args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the child's environment
  std::filesystem::path program = {};  // empty: the built harness (binary())
};

// One answer: exactly one of `ok` / `err` is set.
struct HarnessAnswer {
  std::optional<Json> ok;
  std::optional<Json> err;
};

class HarnessClient {
 public:
  explicit HarnessClient(const HarnessOptions& options);
  ~HarnessClient();  // closes the input and waits for the child
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  // Sends one command and waits for its answer (events seen meanwhile are kept).
  HarnessAnswer call(const std::string& cmd, const Json& args = Json::object(),
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends without waiting; returns the id to wait on with `wait_answer`.
  int send(const std::string& cmd, const Json& args = Json::object());
  HarnessAnswer wait_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends one line exactly as given (input the page would never send); adds the line end.
  void send_raw(const std::string& line);
  // Every line received that is no event, in arrival order.
  std::vector<Json> answers() const;

  // Every event received so far, in arrival order, as {"event":…, "payload":…}.
  std::vector<Json> events() const;
  // Waits until an event of this name has arrived (counting from the start); returns it.
  std::optional<Json> wait_event(const std::string& name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void clear_events();

  // Closes standard input and waits for the child; returns its exit code.
  int finish();
  // Ends the child with SIGKILL at once, as a crash would, and waits for it.
  void kill_hard();

  static std::filesystem::path binary();
  pid_t pid() const { return pid_; }

 private:
  void reader();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int next_id_ = 1;
  std::thread reader_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> answers_;
  std::vector<Json> events_;
  bool eof_ = false;
  int exit_code_ = -1;
};

}  // namespace ormel::test
