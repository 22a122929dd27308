#pragma once
// The error value of every fallible operation: a kind the page decides by, and a finished
// Swedish sentence it shows as it stands. Built once where the failure is understood.
#include <string>
#include <utility>
#include <variant>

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

// A value or a CommandError. Small on purpose: ok(), value(), error(), and the
// implicit conversions that let a function `return value;` or `return error;`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CommandError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const CommandError& error() const { return std::get<1>(v_); }
  CommandError&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CommandError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CommandError error) : err_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const CommandError& error() const { return err_; }
  CommandError&& take_error() { return std::move(err_); }

 private:
  CommandError err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace ormel
