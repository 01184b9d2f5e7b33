/*
 * Links the fuzzer's entry point to the target's Run, and stops the process with a message on
 * stderr as soon as a check fails.
 */
#include "fuzz/harness.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace qv::fuzz {

void Require(bool holds, std::source_location where) {
  if (holds) return;
  fmt::print(stderr, "{}:{}: the invariant does not hold\n", where.file_name(), where.line());
  std::abort();
}

void RequireEqual(std::string_view actual, std::string_view expected, std::source_location where) {
  if (actual != expected)
    fmt::print(stderr, "  actual: {}\nexpected: {}\n", Quoted(actual), Quoted(expected));
  // Passing where on keeps the reported place that of the caller, not this line.
  Require(actual == expected, where);
}

}  // namespace qv::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Run({reinterpret_cast<const char*>(data), size});
  return 0;
}
