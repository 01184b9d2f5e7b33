/*
 * Finds out once per process whether it runs elevated or could use sudo without a password, and
 * words the result for the operator.
 */
#include "platform/elevate/elevate.h"

#include "base/context.h"
#include "os/elevation.h"
#include "platform/proc/proc.h"

namespace qv::elevate {
namespace {

bool HasPasswordlessSudo() {
  // With -n sudo fails instead of prompting, and the time-out ends a call that hangs; either way
  // the answer is no.
  const auto ran = proc::Run(Context::Background().WithTimeout(5s), {"sudo", "-n", "true"});
  return ran && ran->ExitCode == 0;
}

Facts Probe() {
  if (os::IsElevated()) return {.Elevated = true};
  return {.Sudo = !os::kWindows && HasPasswordlessSudo()};
}

}  // namespace

std::string_view Facts::Summary() const {
  if (Elevated) return OS == "windows" ? "elevated (Administrator token)" : "elevated (root)";
  if (Sudo) return "not elevated; passwordless sudo available";
  return "NOT elevated — the worker runs without administrator/root rights";
}

const Facts& Detect() {
  static const Facts kFacts = Probe();
  return kFacts;
}

}  // namespace qv::elevate
