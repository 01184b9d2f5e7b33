/*
 * One map for the whole process, behind a lock, ties each folder to its remote's URL.
 */
#include "gitops/run_boundary/held_remotes.h"

#include <map>
#include <utility>

#include "base/guarded.h"
#include "base/path.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

using Remotes = std::map<std::string, std::string, std::less<>>;

Guarded<Remotes>& Held() {
  static Guarded<Remotes> held;
  return held;
}

std::string Key(std::string_view folder) {
  // Writer and reader both key by the cleaned absolute path, so a relative spelling finds the same
  // entry.
  return path::Clean(os::Abs(folder).value_or(std::string(folder)));
}

}  // namespace

void HoldRemote(std::string_view folder, std::string_view url) {
  Held().Lock()->insert_or_assign(Key(folder), std::string(url));
}

std::optional<std::string> HeldRemote(std::string_view folder) {
  // The lock lasts until the URL has been copied out.
  const auto held = Held().Lock();
  const auto found = held->find(Key(folder));
  if (found == held->end()) return std::nullopt;
  return found->second;
}

std::string RemoteOf(std::string_view folder) { return HeldRemote(folder).value_or("origin"); }

}  // namespace qv::gitops
