#pragma once

#include <source_location>
#include <string_view>

namespace qv::fuzz {

// Defined by each target, and called once for each input.
void Run(std::string_view input);

// Ends the program unless the invariant holds, which makes the fuzzer save the input.
void Require(bool holds, std::source_location where = std::source_location::current());

// The same for two texts, which it shows when they differ.
void RequireEqual(std::string_view actual, std::string_view expected,
                  std::source_location where = std::source_location::current());

}  // namespace qv::fuzz
