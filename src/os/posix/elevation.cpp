/*
 * Judges privilege and ownership by the effective user id; a link counts by its own owner, and a
 * path that lstat cannot examine counts as not owned.
 */
#include "os/elevation.h"

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::os {

bool IsElevated() { return ::geteuid() == 0; }

std::optional<ForeignOwner> FindForeignOwner(std::string_view /*path*/) { return std::nullopt; }

bool OwnedByProcessUser(std::string_view path) {
  struct stat status{};
  const std::string native(path);
  if (native.contains('\0') || ::lstat(native.c_str(), &status) != 0) return false;
  return status.st_uid == ::geteuid();
}

}  // namespace qv::os
