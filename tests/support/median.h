/*
 * Takes the upper middle sample, so {4, 1, 3, 2} gives 3.
 */
#pragma once

#include <algorithm>
#include <vector>

namespace qv::test {

inline double Median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples.at(samples.size() / 2);
}

}  // namespace qv::test
