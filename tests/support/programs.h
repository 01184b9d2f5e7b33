#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/system.h"
#include "platform/proc/proc.h"
#include "support/matchers.h"

namespace qv::test {

// The path of a built program, one of cmd/ or of support/programs/. They all lie beside the running test.
inline std::string ProgramPath(std::string_view name) {
  return path::Join(path::Dir(Must(os::Executable())), std::string(name).append(os::kExeSuffix));
}

// Has a program started with `env` run at most `threads` threads of its own at a time beside its main one:
// one more fails to start, as when the system has no more to give, until one has ended. Linux only; the
// library that does it (support/preload/posix/thread_limit.cpp) lies beside the programs and goes into what
// they start too.
inline void LimitThreads(proc::Env& env, int threads) {
  env.Set("LD_PRELOAD", path::Join(path::Dir(Must(os::Executable())), "libthread_limit.so"));
  env.Set("QUORVANTELISK_TEST_THREADS", std::to_string(threads));
}

// The JSON-RPC answers that a program printed, a message or a batch of them a line, by their ids; an answer
// whose id is no integer counts as 0.
inline std::map<int64_t, json::Value> AnswersByID(std::string_view output) {
  std::map<int64_t, json::Value> answers;
  const auto add = [&answers](const json::Value& answer) { answers[answer["id"].Int()] = answer; };
  for (std::string_view line : Lines(output)) {
    const json::Value message = Must(json::Parse(line));
    if (!message.IsArray()) {
      add(message);
      continue;
    }
    for (const json::Value& answer : message.Items()) add(answer);
  }
  return answers;
}

// The path of a program of this machine that a test needs, such as chown; throws if it is not on PATH.
inline std::string SystemTool(std::string_view name) {
  std::optional<std::string> found = proc::LookPath(name);
  if (!found) throw std::runtime_error(fmt::format("{} is not on PATH", name));
  return *std::move(found);
}

}  // namespace qv::test
