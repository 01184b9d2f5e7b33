#include <fmt/format.h>

#include "app/run.h"
#include "os/memory.h"
#include "os/stdio.h"

int main(int argc, char** argv) {
  qv::os::ShareAllocatorArenas();  // Each job and each request runs on a thread of its own.
  // The worker holds the operator's secrets, and starts agents and their programs as the same user.
  qv::os::KeepMemoryPrivate();
  qv::os::StartProgram(argc, argv);
  const qv::Status ran = qv::app::Run();
  if (ran) return 0;
  qv::os::Stderr().Write(fmt::format("fatal: {}\n", ran.error())).Ignore();
  return 1;
}
