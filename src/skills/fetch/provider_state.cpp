/*
 * Guards, writes, reads and removes what a provider keeps on disk; a change of pins takes the
 * lock, reads, then writes, so that two changes cannot lose each other's entries.
 */
#include "skills/fetch/provider_state.h"

#include "base/path.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "skills/library/folders.h"

namespace qv::skills {

Result<Hold> LockProviderState(const Context& ctx) {
  // Static, so callers for different libraries wait for the same mutex.
  static Mutex provider_state;
  return provider_state.Lock(ctx);
}

Status WriteLibraryFile(std::string_view root, std::string_view name, std::string_view content) {
  TRY(os::MkdirAll(root));
  return atomicfile::WriteMode(path::Join(root, name), content, os::kPublicFile);
}

Status RemoveWithin(std::string_view tree) {
  if (tree.empty() || !WithinDir(SkillLibrariesDir(), tree)) return {};
  return os::RemoveAll(tree);
}

Result<std::optional<std::string>> internal::ReadPinsText(std::string_view root) {
  Result<std::string> text = os::ReadFile(path::Join(root, kPinsFile));
  // A missing file alone means "no state yet"; another read error goes up, so it cannot pass for
  // an empty record.
  if (text.Is(os::kErrNotExist)) return std::nullopt;
  return TRY(std::move(text).Wrap("read the library's pins"));
}

}  // namespace qv::skills
