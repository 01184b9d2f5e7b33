#include <string_view>

#include <fmt/format.h>

#include "app/run.h"
#include "base/usage.h"
#include "os/memory.h"
#include "os/stdio.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvantelisk-worker\n"
    "\n"
    "Serves the worker's HTTP API on WORKER_HOST:WORKER_PORT (127.0.0.1:8000),\n"
    "consumes the task queue and runs the scheduler until SIGINT or SIGTERM. It\n"
    "takes no arguments: its settings come from the environment, the .env file\n"
    "of the state folder (QUORVANTELISK_ROOT, else the working folder) or the one\n"
    "that QUORVANTELISK_ENV_FILE names, and the secrets store.\n";

}  // namespace

int main(int argc, char** argv) {
  qv::os::ShareAllocatorArenas();  // Each job and each request runs on a thread of its own.
  // The worker holds the operator's secrets, and starts agents and their programs as the same user.
  qv::os::KeepMemoryPrivate();
  const auto args = qv::os::StartProgram(argc, argv);
  if (const auto answer = qv::AnswerBareArguments("quorvantelisk-worker", kUsage, args)) {
    return qv::os::Answer(*answer);
  }
  const qv::Status ran = qv::app::Run();
  if (ran) return 0;
  qv::os::Stderr().Write(fmt::format("fatal: {}\n", ran.error())).Ignore();
  return 1;
}
