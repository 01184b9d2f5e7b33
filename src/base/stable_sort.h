#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

namespace qv {

// Stands in for std::ranges::stable_sort, which in libstdc++ 12 calls a function that clang 19 reports as
// deprecated.
template <class T, class Less = std::less<>, class Projection = std::identity>
void StableSort(std::vector<T>& values, Less less = {}, Projection key = {}) {
  const auto before = [&](size_t a, size_t b) {
    return std::invoke(less, std::invoke(key, values[a]), std::invoke(key, values[b]));
  };
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::sort(order, [&](size_t a, size_t b) { return a < b ? !before(b, a) : before(a, b); });

  std::vector<T> sorted;
  sorted.reserve(values.size());
  for (const size_t index : order) sorted.push_back(std::move(values[index]));
  values = std::move(sorted);
}

}  // namespace qv
