#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace qv {

// A value, or the reason there is none. Either converts to it, so a function simply returns one of them.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Error error) : Base(std::unexpect, std::move(error)) {}
  Result(const ErrorKind& kind) : Base(std::unexpect, kind) {}

  // Whether this is a failure of `kind`.
  bool Is(const ErrorKind& kind) const { return !this->has_value() && this->error().Is(kind); }

  // Puts "<context>: " before the message of a failure. Nothing is formatted on success.
  template <class... Args>
  Result Wrap(fmt::format_string<Args...> format, Args&&... args) && {
    if (this->has_value()) return std::move(*this);
    return this->error().Wrap(format, std::forward<Args>(args)...);
  }

  // The value, for a caller to whom every failure means "absent".
  std::optional<T> Optional() &&
      requires(!std::is_void_v<T>) {
        if (!this->has_value()) return std::nullopt;
        return std::move(**this);
      }

      // Says that the outcome is dropped on purpose.
      void Ignore() const {}
};

// Success, written `return {};`, or an error.
using Status = Result<void>;

namespace internal {

template <class R>
auto TakeValue(R&& result) {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return *std::forward<R>(result);
  }
}

}  // namespace internal
}  // namespace qv

// Yields the value of a Result, or returns its error from the enclosing function:
//
//   std::string text = TRY(os::ReadFile(path));
//
// Keep it out of braced initialisers that build other objects beside it: g++ 12 does not destroy those on
// the early return.
#define TRY(...)                                                           \
  __extension__({                                                          \
    auto&& qv_tried = (__VA_ARGS__);                                       \
    if (!qv_tried.has_value()) [[unlikely]]                                \
      return ::qv::Error(qv_tried.error());                                \
    ::qv::internal::TakeValue(std::forward<decltype(qv_tried)>(qv_tried)); \
  })
