/*
 * Replaces the running process with a program through execv, and at the very start answers
 * --version and settles a pending update trial. The constructor reads the executable's path from
 * /proc/self/exe; a failed read leaves it empty, which start_in_place reports as a fault before
 * trying anything.
 */
#include "platform/self_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "update/version.h"

namespace ormel {

SelfProcess::SelfProcess(std::vector<std::string> args, std::function<void()> before_start,
                         std::function<void()> not_started)
    : args_(std::move(args)),
      before_start_(std::move(before_start)),
      not_started_(std::move(not_started)) {
  std::error_code ec;
  executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
}

Fallible<bool> SelfProcess::start_in_place(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
  if (program.empty()) return UpdateFault{"the program's own file is unknown"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // An empty argument list still gives the new program its path as argv[0]; the pointers borrow
  // from args and program, which stay alive through execv.
  if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  if (before_start_) before_start_();
  // Only the output streams: flushing every stream would wait for standard input, which a
  // reading thread keeps locked.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.c_str(), argv.data());
  // execv returns only when it failed, so this process is still running; errno is read here,
  // before the callback can change it.
  UpdateFault fault{std::string("execv: ") + std::strerror(errno)};
  if (not_started_) not_started_();
  return fault;
}

void answer_version_option(const std::vector<std::string>& args, std::string_view version) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--version") {
      std::printf("%s\n", version_label(version).c_str());
      std::fflush(stdout);
      ::_exit(0);
    }
  }
}

UpdateTrial settle_update(const std::vector<std::string>& args, std::string_view version) {
  // The executable's path is read before a rename can put another file there.
  SelfProcess self(args);
  UpdateTrial trial(self.executable(), version);
  if (trial.state() == UpdateTrial::State::Restored)
    (void)self.start_in_place(self.executable(), args);
  return trial;
}

}  // namespace ormel
