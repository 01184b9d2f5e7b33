#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qv::os {

// An exception that nobody handled.
struct Crash {
  std::string What;
  // The calls that led to the throw, innermost first, one a line. Empty when they are not known.
  std::string Stack;
};

// Runs `work` and describes the exception that escaped from it, if one did.
std::optional<Crash> CatchCrash(const std::function<void()>& work);

}  // namespace qv::os
