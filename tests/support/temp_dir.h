#pragma once

#include <string>
#include <string_view>

#include "os/file_info.h"

namespace qv::test {

// A fresh folder, removed with its content on destruction. Its path is absolute and free of links. Names
// are relative to it and may use "/" on every system. A failure throws, which fails the test.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  std::string Path(std::string_view name) const;

  // These create missing parents and return the full path.
  std::string Write(std::string_view name, std::string_view content, os::Mode perm = os::kPublicFile) const;
  std::string Mkdir(std::string_view name) const;

  std::string Read(std::string_view name) const;
  bool Exists(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace qv::test
