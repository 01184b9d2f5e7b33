#pragma once

#include <string>

#include "assistant/kb/kb.h"

namespace qv::test {

// Serves the handbook of this checkout, or of `folder`, as the process's while it lives.
class ScopedHandbook {
 public:
  ScopedHandbook();
  explicit ScopedHandbook(std::string folder);
  ScopedHandbook(const ScopedHandbook&) = delete;
  ScopedHandbook& operator=(const ScopedHandbook&) = delete;
  ~ScopedHandbook() { kb::ReplaceDefault(previous_); }

 private:
  kb::Pack pack_;
  kb::Pack* previous_;
};

}  // namespace qv::test
