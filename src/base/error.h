#pragma once

#include <any>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv {

// A failure that callers tell apart by identity:
//
//   inline constexpr ErrorKind kErrNotFound{"workflow: not found"};
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view message) : message_(message) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view Message() const { return message_; }

 private:
  std::string_view message_;
};

// An immutable failure: a complete message, and the causes behind it. Cheap to copy.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, std::vector<Error> causes = {});
  Error(const ErrorKind& kind);

  const std::string& Message() const;

  // Whether this error, or any cause behind it, is of `kind`.
  bool Is(const ErrorKind& kind) const;

  // The nearest detail of type T on this error or its causes, or null. It lives as long as this error.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(FindDetail(typeid(T)));
  }

  // The same message, now also of `kind`.
  Error WithKind(const ErrorKind& kind) const;

  // The same message, now also carrying `detail` for As() to find.
  Error WithDetail(std::any detail) const;

  // "<context>: <this message>", with this error as the cause.
  template <class... Args>
  Error Wrap(fmt::format_string<Args...> format, Args&&... args) const {
    return Prefixed(fmt::vformat(format, fmt::make_format_args(args...)));
  }

 private:
  struct Node;

  explicit Error(Node node);
  Error Prefixed(std::string_view context) const;
  const std::any* FindDetail(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

// Formats an error. Every Error and ErrorKind among the arguments stays attached as a cause; pass its
// Message() to quote one without that.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  [[maybe_unused]] auto keep = [&causes]<class T>(const T& arg) {
    if constexpr (std::is_same_v<T, Error> || std::is_same_v<T, ErrorKind>) causes.emplace_back(arg);
  };
  (keep(args), ...);
  return Error(fmt::vformat(format, fmt::make_format_args(args...)), std::move(causes));
}

}  // namespace qv

template <class T>
  requires std::is_same_v<T, qv::Error> || std::is_same_v<T, qv::ErrorKind>
struct fmt::formatter<T> {
  constexpr auto parse(format_parse_context& context) { return context.begin(); }
  auto format(const T& error, format_context& context) const {
    return fmt::format_to(context.out(), "{}", error.Message());
  }
};
