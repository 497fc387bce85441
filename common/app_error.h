// AppError: the error value of the whole system, a message with a chain of
// earlier causes. Result<T>: a value or an AppError. Exceptions never cross a
// library boundary; adapters turn them into AppError.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tallowmere {

class AppError {
 public:
  explicit AppError(std::string message) { chain_.push_back(std::move(message)); }

  // An operating-system error in the form "{strerror} (os error {n})".
  static AppError from_os(int error_number);

  // Wraps this error: `message` becomes the outermost text, the old chain its causes.
  [[nodiscard]] AppError context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }
  [[nodiscard]] AppError context(std::string message) const& {
    AppError copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // What routes and console lines show.
  const std::string& outermost() const { return chain_.back(); }

  // Messages from outermost to innermost; the first is outermost().
  std::vector<std::string> messages() const { return {chain_.rbegin(), chain_.rend()}; }

  // The start-up failure report: "Error: ..." then "Caused by:" and the causes,
  // ending with a line break.
  std::string report() const;

 private:
  std::vector<std::string> chain_;  // innermost first, outermost last
};

template <typename T>
class [[nodiscard]] Result {
 public:
  // Frameworks that need a default value (Asio's co_spawn) get an error, never a made-up T.
  Result() : state_(std::in_place_index<1>, AppError("no result")) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}         // NOLINT
  Result(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return *get_if(); }
  const T& value() const& { return *get_if(); }
  T&& value() && { return std::move(*get_if()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return get_if(); }
  const T* operator->() const { return get_if(); }

  const AppError& error() const& { return std::get<1>(state_); }
  AppError&& error() && { return std::get<1>(std::move(state_)); }

  // Wraps the error, if any, in a context message.
  Result context(std::string message) && {
    if (has_value()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }

 private:
  T* get_if() {
    assert(has_value());
    return std::get_if<0>(&state_);
  }
  const T* get_if() const {
    assert(has_value());
    return std::get_if<0>(&state_);
  }
  std::variant<T, AppError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const AppError& error() const& { return *error_; }
  AppError&& error() && { return std::move(*error_); }

  Result context(std::string message) && {
    if (has_value()) return {};
    return std::move(*error_).context(std::move(message));
  }

 private:
  std::optional<AppError> error_;  // empty on success
};

inline Result<void> ok() { return {}; }

}  // namespace tallowmere
