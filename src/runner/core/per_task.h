#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/guarded.h"

namespace qv::runner {

// At most one value for each task, left by a run for whoever settles its job. Safe on any thread.
template <class T>
class PerTask {
 public:
  // Replaces what was there.
  void Put(int64_t task_id, T value) { values_.Lock()->insert_or_assign(task_id, std::move(value)); }

  // A copy of the value, which stays.
  std::optional<T> Find(int64_t task_id) const {
    const auto values = values_.Lock();
    const auto found = values->find(task_id);
    if (found == values->end()) return std::nullopt;
    return found->second;
  }

  // Removes the value when `owns` holds for it, and says whether it did.
  template <class Owns>
  bool TakeIf(int64_t task_id, Owns owns) {
    const auto values = values_.Lock();
    const auto found = values->find(task_id);
    if (found == values->end() || !owns(std::as_const(found->second))) return false;
    values->erase(found);
    return true;
  }

  // Removes the value, so that only one caller gets it.
  std::optional<T> Take(int64_t task_id) {
    auto node = values_.Lock()->extract(task_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

 private:
  Guarded<std::map<int64_t, T>> values_;
};

}  // namespace qv::runner
