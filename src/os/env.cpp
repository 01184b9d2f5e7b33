/*
 * Derives the user's folders from environment variables: a single required variable on Windows, an
 * XDG variable with a fallback below the home folder elsewhere. Failures name the variable in the
 * notation of the system.
 */
#include "os/env.h"

#include <string>
#include <string_view>

#include "base/path.h"
#include "os/system.h"

namespace qv::os {
namespace {

// Getenv gives "" for an unset variable too, so an empty value is refused like a missing one.
Result<std::string> RequiredVariable(std::string_view name) {
  std::string value = Getenv(name);
  if (!value.empty()) return value;
  if (kWindows) return Errorf("%{}% is not defined", name);
  return Errorf("${} is not defined", name);
}

Result<std::string> XdgDir(std::string_view variable, std::string_view under_home) {
  if (std::string dir = Getenv(variable); !dir.empty()) {
    // A relative value is an error and does not fall back to the home folder; only an empty or
    // unset one does.
    if (!path::IsAbs(dir)) return Errorf("path in ${} is relative", variable);
    return dir;
  }
  const auto home = HomeDir();
  if (!home) return Errorf("neither ${} nor $HOME is defined", variable);
  return path::Join(*home, under_home);
}

}  // namespace

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

Result<std::string> HomeDir() { return RequiredVariable(kWindows ? "USERPROFILE" : "HOME"); }

Result<std::string> UserConfigDir() {
  return kWindows ? RequiredVariable("APPDATA") : XdgDir("XDG_CONFIG_HOME", ".config");
}

Result<std::string> UserCacheDir() {
  return kWindows ? RequiredVariable("LOCALAPPDATA") : XdgDir("XDG_CACHE_HOME", ".cache");
}

Result<std::string> UserDataDir() {
  return kWindows ? RequiredVariable("LOCALAPPDATA") : XdgDir("XDG_DATA_HOME", ".local/share");
}

}  // namespace qv::os
