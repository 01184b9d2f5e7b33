#include <algorithm>

#include "base/ascii.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/config/config.h"
#include "platform/config/folders.h"

namespace qv::config {
namespace {

std::string Home(std::string_view variable) { return Or(os::Getenv(variable), os::HomeDir().value_or("")); }

std::string Referenced(std::string_view name) {
  if (name == "HOME" || name == "USERPROFILE") return Home(name);
  if (name == "QUORVANTELISK_ROOT") return RootDir();
  return Get(name);
}

bool IsNameCharacter(char c) { return ascii::IsAlnum(c) || c == '_'; }

// A "$" that begins no reference stays, as in the share name of \\host\c$\logs.
std::string ExpandReferences(std::string_view text) {
  std::string expanded;
  while (true) {
    const auto [before, rest, found] = Cut(text, "$");
    expanded += before;
    if (!found) return expanded;
    if (const size_t close = rest.find('}'); rest.starts_with('{') && close != std::string_view::npos) {
      expanded += Referenced(rest.substr(1, close - 1));
      text = rest.substr(close + 1);
    } else {
      const std::string_view name(rest.begin(), std::ranges::find_if_not(rest, IsNameCharacter));
      expanded += name.empty() ? "$" : Referenced(name);
      text = rest.substr(name.size());
    }
  }
}

}  // namespace

std::string BackupDir() {
  if (const std::string dir = Get("BACKUP_DIR"); !IsBlank(dir)) return std::string(Trim(dir));
  return path::Join(RootDir(), "backups");
}

std::string ResolvePath(std::string_view value) {
  if (IsBlank(value)) return {};
  std::string folder = ExpandReferences(Trim(value));
  if (folder == "~" || folder.starts_with("~/") || folder.starts_with("~\\")) {
    folder = path::Join(Home("HOME"), folder.substr(1));
  }
  return path::Clean(path::IsAbs(folder) ? folder : path::Join(RootDir(), folder));
}

}  // namespace qv::config
