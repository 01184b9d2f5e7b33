#include <exception>
#include <iostream>

#include <benchmark/benchmark.h>

#include "os/stdio.h"
#include "support/isolation.h"

int main(int argc, char** argv) {
  qv::os::StartProgram(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // A fixture fails by throwing, and only unwinding stops the children and removes the folders.
  try {
    const qv::test::Isolation isolation;
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& failure) {
    std::cerr << "error: " << failure.what() << '\n';
    return 1;
  }
  return 0;
}
