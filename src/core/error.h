#pragma once
// The error value of every fallible operation: a kind the page decides by, and a finished
// Swedish sentence it shows as it stands. Built once where the failure is understood.
#include <string>
#include <utility>

#include "util/expected.h"

namespace ormel {

struct CommandError {
  std::string kind;     // "input", "auth", "offline", "unsupported" or "other"
  std::string message;  // shown to the user unchanged

  static CommandError input(std::string m) { return {"input", std::move(m)}; }
  static CommandError auth(std::string m) { return {"auth", std::move(m)}; }
  static CommandError offline(std::string m) { return {"offline", std::move(m)}; }
  static CommandError unsupported(std::string m) { return {"unsupported", std::move(m)}; }
  static CommandError other(std::string m) { return {"other", std::move(m)}; }

  bool operator==(const CommandError&) const = default;
};

inline const char* const INTERNAL_ERROR_MESSAGE = "Ett internt fel uppstod.";

// A value or a CommandError: `return value;` or `return error;`.
template <class T>
using Result = Expected<T, CommandError>;
using Status = Result<void>;

}  // namespace ormel
