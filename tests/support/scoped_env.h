#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

// Changes environment variables and puts them back on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::string_view name, std::string_view value) { Set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working directory and puts it back on destruction.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(std::string_view path);
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;
  ~ScopedWorkingDir();

 private:
  std::string saved_;
};

}  // namespace qv::test
