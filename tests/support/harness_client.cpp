/*
 * Runs the harness as a child process over two pipes and speaks a line protocol with it. send and
 * send_raw write one newline-ended line to its standard input, and a reader thread splits its
 * standard output into lines, parses each as JSON and files it as an event when it has an "event"
 * key, else as an answer. Both lists and the end-of-output flag sit under mu_, and cv_ wakes
 * wait_answer and wait_event on each new line and at the end. finish closes the input, reaps the
 * child, then joins the reader.
 */
#include "support/harness_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ormel::test {

std::filesystem::path HarnessClient::binary() {
  // Like scripts/harness: ORMEL_HARNESS names another build of it (a benchmark's "before").
  if (const char* other = std::getenv("ORMEL_HARNESS"); other && *other) return other;
  return std::filesystem::path(ORMEL_BINARY_DIR) / "tests" / "ormel_harness";
}

HarnessClient::HarnessClient(const HarnessOptions& options) {
  // O_CLOEXEC keeps these ends out of the child except the two duplicated onto its standard input
  // and output, so closing to_child_ gives the child end of input and the child's exit gives the
  // reader end of output.
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {options.program.empty() ? binary().string()
                                                           : options.program.string(),
                                   "--data-dir", options.data_dir.string()};
  if (!options.workers) args.push_back("--no-workers");
  if (options.memory_credentials) args.push_back("--memory-credentials");
  for (const auto& a : options.extra_args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // Appended after the inherited entries, so a key already in the environment appears twice.
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // argv[0] is used as a path as it stands; posix_spawn does not search PATH.
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    throw std::runtime_error("cannot start the harness");
  }
  posix_spawn_file_actions_destroy(&fa);
  // Closing the child's ends here leaves this process holding only its own.
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  reader_thread_ = std::thread(&HarnessClient::reader, this);
}

HarnessClient::~HarnessClient() {
  finish();
}

int HarnessClient::finish() {
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    // Give the child a while to answer what is outstanding, then stop it.
    for (int i = 0; i < 600; ++i) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (i == 599) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      usleep(100 * 1000);
    }
    // A child ended by a signal gives -1.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  // Joined only after the child is gone, since the reader blocks in read until the child's output
  // closes.
  if (reader_thread_.joinable()) reader_thread_.join();
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
  return exit_code_;
}

void HarnessClient::kill_hard() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // With pid_ cleared, finish skips the wait and only closes the input, joins the reader and
    // closes the output.
    pid_ = -1;
  }
  finish();
}

void HarnessClient::reader() {
  std::string buf;
  char chunk[65536];
  while (true) {
    ssize_t n = read(from_child_, chunk, sizeof chunk);
    // End of output or a read error ends the thread; bytes after the last newline are dropped.
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, pos);
      buf.erase(0, pos + 1);
      Json j = Json::parse(line, nullptr, false);
      // With exceptions off, a line that is not JSON comes back discarded and is skipped.
      if (j.is_discarded()) continue;
      std::lock_guard lock(mu_);
      if (j.contains("event")) {
        events_.push_back(std::move(j));
      } else {
        answers_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

int HarnessClient::send(const std::string& cmd, const Json& args) {
  int id;
  {
    std::lock_guard lock(mu_);
    // Taken under mu_ so concurrent sends get distinct ids, starting at 1.
    id = next_id_++;
  }
  Json req = Json::object();
  req["id"] = id;
  req["cmd"] = cmd;
  req["args"] = args;
  std::string line = dump_compact(req) + "\n";
  size_t off = 0;
  while (off < line.size()) {
    // write may take only part of the line, so it loops until all of it is written.
    ssize_t n = write(to_child_, line.data() + off, line.size() - off);
    if (n <= 0) throw std::runtime_error("harness input closed");
    off += static_cast<size_t>(n);
  }
  return id;
}

void HarnessClient::send_raw(const std::string& raw) {
  std::string line = raw + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(to_child_, line.data() + off, line.size() - off);
    if (n <= 0) throw std::runtime_error("harness input closed");
    off += static_cast<size_t>(n);
  }
}

std::vector<Json> HarnessClient::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

HarnessAnswer HarnessClient::wait_answer(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  HarnessAnswer out;
  cv_.wait_for(lock, timeout, [&] {
    // Answers are never removed, so waiting twice on one id finds the same answer.
    for (const auto& a : answers_) {
      if (a.value("id", -1) == id) {
        if (a.contains("ok")) out.ok = a["ok"];
        if (a.contains("err")) out.err = a["err"];
        return true;
      }
    }
    return eof_;
  });
  // Reached with neither set on timeout, at end of output without the answer, or when the answer
  // has neither key.
  if (!out.ok && !out.err) throw std::runtime_error("no answer for command " + std::to_string(id));
  return out;
}

HarnessAnswer HarnessClient::call(const std::string& cmd, const Json& args,
                                  std::chrono::milliseconds timeout) {
  return wait_answer(send(cmd, args), timeout);
}

std::vector<Json> HarnessClient::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::optional<Json> HarnessClient::wait_event(const std::string& name,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Json> found;
  cv_.wait_for(lock, timeout, [&] {
    // Scans from the oldest event since the last clear_events, so a second wait for one name
    // returns the same event.
    for (const auto& e : events_) {
      if (e.value("event", "") == name) {
        found = e;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

void HarnessClient::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace ormel::test
