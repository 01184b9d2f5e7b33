#pragma once

#include <cstdint>
#include <utility>

#include "base/result.h"

namespace qv::os {

// Owns a file descriptor or a Windows HANDLE and closes it. The bodies under posix/ and windows/ turn
// it into their own type with `Fd` (posix/syscall.h) and `Raw` (windows/win32.h).
class Handle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  Handle() = default;
  explicit Handle(Native native) : native_(native) {}
  Handle(Handle&& other) noexcept : native_(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    Handle previous(std::exchange(native_, other.Release()));
    return *this;
  }
  ~Handle() { Close().Ignore(); }

  explicit operator bool() const { return native_ != kInvalid; }
  Native Get() const { return native_; }

  // Gives up ownership without closing.
  Native Release() { return std::exchange(native_, kInvalid); }

  // Closing an empty handle succeeds.
  Status Close();

 private:
  Native native_ = kInvalid;
};

}  // namespace qv::os
