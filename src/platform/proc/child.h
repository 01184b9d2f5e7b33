#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "os/process.h"
#include "platform/proc/proc.h"

// The two halves that every way of running a program shares.
namespace qv::proc::internal {

// Starts `argv` with the WorkDir and Env of `options`, unless the context has ended.
Result<std::unique_ptr<os::Process>> StartChild(const Context& ctx, const Argv& argv,
                                                const RunOptions& options, os::Pipes pipes);

// Feeds a non-empty `input` to the child, hands its output to `on_output`, kills it if the context ends,
// and gives its exit code when it is gone.
int Supervise(const Context& ctx, os::Process& process, std::string_view input,
              const OutputCallback& on_output);

}  // namespace qv::proc::internal
