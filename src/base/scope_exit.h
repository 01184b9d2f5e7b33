#pragma once

#include <utility>

namespace qv {

// Runs a function when the scope is left, by whatever road:
//
//   ScopeExit remove([&] { os::Remove(temp).Ignore(); });
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) action_();
  }

  void Dismiss() { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

}  // namespace qv
