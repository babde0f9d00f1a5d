// Error values: a message text and the errors it wraps.
//
// An Error is an immutable node shared by every copy, so copying is cheap and
// identity is stable: two copies of one error compare equal, two errors made
// separately never do, even with the same text. Sentinels are errors made once
// and kept as constants; callers recognise them anywhere in a chain with Is(),
// never by reading the text.
//
//   inline const Error& ErrMonitorGone = Sentinel("capture: monitor gone");
//   return Errorf("open monitor {}: {}", index, ErrMonitorGone);   // wraps
//   if (Is(err, ErrMonitorGone)) ...
//
// Errorf formats with libfmt and wraps every Error among its arguments, so both
// "context: %w" and "%w: %w" keep all of their causes. To print an error's text
// without wrapping it, pass err.Message() instead.
//
// Result<T> is a value or an Error; Status is success or an Error.
#ifndef OVRIX_CORE_ERROR_H_
#define OVRIX_CORE_ERROR_H_

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ovrix::core {

class Error {
 public:
  // A new error with its own identity and no cause.
  [[nodiscard]] static Error New(std::string message);
  // An error with the given text that wraps the given causes, in order.
  [[nodiscard]] static Error Wrapping(std::string message, std::vector<Error> causes);

  const std::string& Message() const noexcept { return node_->message; }
  std::span<const Error> Causes() const noexcept { return node_->causes; }

  // Identity, not text: true only for copies of the same error.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;  // never null
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Returns an unexpected Error, for `return Fail(err);` in functions that return
// Result<T> or Status.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// Makes a sentinel: an error that is never destroyed, so that threads still
// running while the process exits can copy and compare it. Sentinels are
// made once, as namespace-scope constants:
//   inline const Error& ErrMonitorGone = Sentinel("capture: monitor gone");
[[nodiscard]] const Error& Sentinel(std::string message);

// True if err is target or wraps it at any depth, through every cause.
[[nodiscard]] bool Is(const Error& err, const Error& target);

// "context: cause", keeping cause as the wrapped error.
[[nodiscard]] Error Wrap(std::string_view context, const Error& cause);

namespace detail {
template <typename T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <typename T>
void CollectCause(std::vector<Error>& causes, const T& arg) {
  if constexpr (kIsError<T>) causes.push_back(arg);
}
}  // namespace detail

// Formats a message with libfmt; every Error argument prints its text and
// becomes a wrapped cause of the result.
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  if (causes.empty()) return Error::New(std::move(message));
  return Error::Wrapping(std::move(message), std::move(causes));
}

}  // namespace ovrix::core

template <>
struct fmt::formatter<ovrix::core::Error> : fmt::formatter<std::string_view> {
  auto format(const ovrix::core::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

#endif  // OVRIX_CORE_ERROR_H_
