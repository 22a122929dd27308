#pragma once
// The error value of every fallible operation: a kind the page decides by, and a finished
// Swedish sentence it shows as it stands. Built once where the failure is understood.
#include <string>
#include <utility>

#include "util/expected.h"
#include "core/texts.h"

namespace ormel {

// What the page decides by: "input" (the user can correct what was typed), "auth" (login
// refused or password missing), "offline" (server unreachable), "unsupported" (a mail service
// the program does not serve), "busy" (nothing is wrong: the server asked to wait, or the
// account's logins wait for room; a later try will do, and the page tells it calmly, not as
// a fault), "other". Written as text only where JSON is made.
enum class ErrorKind { Input, Auth, Offline, Unsupported, Busy, Other };

// "input", "auth", "offline", "unsupported", "busy" or "other".
const char* error_kind_text(ErrorKind kind);

// A system error number (errno) as the cause in parentheses of a message: in Swedish, as every
// text the user reads (the system's own texts are English).
std::string errno_cause(int err);

struct CommandError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // shown to the user unchanged

  static CommandError input(std::string m) { return {ErrorKind::Input, std::move(m)}; }
  static CommandError auth(std::string m) { return {ErrorKind::Auth, std::move(m)}; }
  static CommandError offline(std::string m) { return {ErrorKind::Offline, std::move(m)}; }
  static CommandError unsupported(std::string m) { return {ErrorKind::Unsupported, std::move(m)}; }
  static CommandError busy(std::string m) { return {ErrorKind::Busy, std::move(m)}; }
  static CommandError other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

  bool operator==(const CommandError&) const = default;
};

// A value or a CommandError: `return value;` or `return error;`.
template <class T>
using Result = Expected<T, CommandError>;
using Status = Result<void>;

}  // namespace ormel
