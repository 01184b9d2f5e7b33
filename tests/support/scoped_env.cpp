/*
 * Saves the environment or working folder of the whole process before a change, and restores it in
 * the destructors.
 */
#include "support/scoped_env.h"

#include "os/env.h"
#include "support/matchers.h"

namespace qv::test {

ScopedEnv::~ScopedEnv() {
  // Undone newest first: a name saved as "a", then as "b", ends as "a" again.
  for (; !saved_.empty(); saved_.pop_back()) {
    if (const auto& [name, value] = saved_.back(); value) {
      os::Setenv(name, *value).Ignore();
    } else {
      os::Unsetenv(name);
    }
  }
}

void ScopedEnv::Set(std::string_view name, std::string_view value) {
  saved_.emplace_back(name, os::LookupEnv(name));
  Must(os::Setenv(name, value));
}

void ScopedEnv::Unset(std::string_view name) {
  saved_.emplace_back(name, os::LookupEnv(name));
  os::Unsetenv(name);
}

ScopedWorkingDir::ScopedWorkingDir(std::string_view path) : saved_(Must(os::Getwd())) {
  Must(os::Chdir(path));
}

ScopedWorkingDir::~ScopedWorkingDir() { os::Chdir(saved_).Ignore(); }

}  // namespace qv::test
