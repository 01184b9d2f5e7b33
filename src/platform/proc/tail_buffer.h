#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qv::proc {

// Keeps the last `limit` bytes written to it, in time linear in all that was written.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit) : limit_(limit) {}

  void Write(std::string_view bytes) {
    held_ += Last(bytes);
    if (held_.size() / 2 > limit_) Trim();
  }

  std::string_view Bytes() const { return Last(held_); }
  bool Full() const { return held_.size() >= limit_; }

  std::string Take() && {
    Trim();
    return std::move(held_);
  }

 private:
  size_t Excess(size_t size) const { return size - std::min(size, limit_); }
  std::string_view Last(std::string_view bytes) const { return bytes.substr(Excess(bytes.size())); }
  void Trim() { held_.erase(0, Excess(held_.size())); }

  size_t limit_;
  std::string held_;
};

}  // namespace qv::proc
