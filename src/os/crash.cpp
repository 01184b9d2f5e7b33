/*
 * Runs a callback and turns an exception that escapes it into a value holding its message and the
 * stack of its throw.
 */
#include "os/crash.h"

#include <exception>
#include <utility>

#include "os/throw_stack.h"

namespace qv::os {
namespace {

Crash DescribeCrash(std::string what) {
  Crash crash{.What = std::move(what), .Stack = {}};
  for (const void* frame : internal::LastThrowStack()) {
    crash.Stack += internal::DescribeFrame(frame);
    crash.Stack += '\n';
  }
  return crash;
}

}  // namespace

std::optional<Crash> CatchCrash(const std::function<void()>& work) {
  // Has to precede the work: a handler runs after unwinding, when the throwing frames are gone.
  internal::WatchThrows();
  try {
    work();
    return std::nullopt;
  } catch (const std::exception& exception) {
    return DescribeCrash(exception.what());
  } catch (...) {
    return DescribeCrash("unknown exception");
  }
}

}  // namespace qv::os
