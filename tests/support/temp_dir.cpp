/*
 * Gives a test a folder of its own, with helpers that resolve a name against it and turn a failed
 * make, read or write into an exception.
 */
#include "support/temp_dir.h"

#include <string>

#include "base/path.h"
#include "os/fs.h"
#include "support/matchers.h"

namespace qv::test {

TempDir::TempDir() : path_(Must(os::RealPath(Must(os::MkdirTemp("", "t*"))))) {}

TempDir::~TempDir() { os::RemoveAll(path_).Ignore(); }

std::string TempDir::Path(std::string_view name) const { return path::Join(path_, name); }

std::string TempDir::Write(std::string_view name, std::string_view content, os::Mode perm) const {
  std::string file = Path(name);
  Must(os::MkdirAll(path::Dir(file)));
  Must(os::WriteFile(file, content, perm));
  return file;
}

std::string TempDir::Mkdir(std::string_view name) const {
  std::string dir = Path(name);
  Must(os::MkdirAll(dir));
  return dir;
}

std::string TempDir::Read(std::string_view name) const { return Must(os::ReadFile(Path(name))); }

// Looks at the entry itself, so a link that leads nowhere exists too.
bool TempDir::Exists(std::string_view name) const { return os::Lstat(Path(name)).has_value(); }

}  // namespace qv::test
