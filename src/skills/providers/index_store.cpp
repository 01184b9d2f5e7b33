/*
 * Unpacks a checked archive, gives the skill its slug as name and records the result in the pins,
 * with at most one earlier version behind it. All of the preparation happens in a staging folder,
 * which is then renamed into place in one step. The pins are written after that rename, and
 * folders that they no longer name are deleted last, so a failed write doesn't cost the files that
 * the old pins keep for a rollback.
 */
#include "skills/providers/index_store.h"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/fetch/provider_state.h"
#include "skills/package/import.h"
#include "skills/package/names.h"

namespace qv::skills {
namespace {

constexpr std::string_view kInstalledFolder = "installed";
constexpr size_t kSuffixSize = 8;

// Two versions can end up with the same folder, because ImportSlug changes and shortens the text.
// ChooseFolder therefore compares folders as well as versions.
std::string InstalledDir(const SkillSource& source, std::string_view slug, std::string_view version) {
  return path::Join(source.Root(), kInstalledFolder, fmt::format("{}@{}", slug, ImportSlug(version)));
}

// The catalogue decides what a skill is called, whatever its archive says.
Status RenameToSlug(Skill skill, const CatalogEntry& listed) {
  if (skill.Name == listed.Slug) return {};
  OfferDisplayName(skill, listed.Entry.DisplayName);
  skill.Name = listed.Slug;
  // Written before the rename, which would leave skill.Path pointing at a folder that is gone.
  // Only the skill's own folder inside staging is renamed here; PinStaged moves staging itself.
  TRY(os::WriteFile(skill.Path, skill.Render()));
  return os::Rename(skill.Dir(), path::Join(path::Dir(skill.Dir()), listed.Slug));
}

// Another archive never takes the folder of the pinned one, to which a rollback will return.
std::string ChooseFolder(const SkillSource& source, const CatalogEntry& listed, const IndexPin* pinned) {
  const IndexEntry& entry = listed.Entry;
  std::string folder = InstalledDir(source, listed.Slug, entry.Version);
  if (pinned == nullptr || pinned->Current.SHA256 == entry.SHA256) return folder;

  const std::string occupied = PinDir(source, listed.Slug, pinned->Current);
  const std::string suffix = "-" + entry.SHA256.substr(0, kSuffixSize);
  // With version 3 pinned, another archive that also calls itself 3 and whose hash starts with
  // ab12cd34 goes to tool@3-ab12cd34.
  if (folder == occupied || pinned->Current.Version == entry.Version) {
    folder = InstalledDir(source, listed.Slug, entry.Version + suffix);
  }
  // A slug is cut to length, so that of a long version has lost the suffix.
  return folder == occupied ? folder + suffix : folder;
}

StringSet FoldersOf(const SkillSource& source, std::string_view slug, const IndexPin& pin) {
  StringSet folders{PinDir(source, slug, pin.Current)};
  if (pin.Previous) folders.insert(PinDir(source, slug, *pin.Previous));
  return folders;
}

Status PinStaged(const SkillSource& source, const CatalogEntry& listed, std::string_view staging,
                 IndexPins pins) {
  // This points into pins, so all that is needed from it must be read before the slug's pin is
  // replaced below.
  const IndexPin* old = FindOrNull(pins.Skills, listed.Slug);
  const std::string folder = ChooseFolder(source, listed, old);
  TRY(RemoveWithin(folder));
  TRY(os::Rename(staging, folder));

  IndexPin pin{.Current = {listed.Entry.Version, listed.Entry.SHA256, path::Base(folder)}};
  if (old != nullptr && old->Current.SHA256 != pin.Current.SHA256) pin.Previous = old->Current;
  StringSet unused = old != nullptr ? FoldersOf(source, listed.Slug, *old) : StringSet();
  // What remains is what only the old pin used. With 2 current and 1 previous, installing 3 keeps
  // the folders of 3 and 2 and leaves that of 1 to delete.
  for (const std::string& kept : FoldersOf(source, listed.Slug, pin)) unused.erase(kept);

  pins.Skills[listed.Slug] = std::move(pin);
  TRY(WriteProviderState(source.Root(), pins));
  // The pins no longer name these folders, so a failed deletion costs only disk space.
  for (const std::string& stale : unused) RemoveWithin(stale).Ignore();
  return {};
}

}  // namespace

Result<IndexPins> LoadIndexPins(const SkillSource& source) {
  return ReadProviderState<IndexPins>(source.Root());
}

// Dir is read from the stored state and is used only if it is a plain folder name. One that is
// empty, is a dot name or holds a separator gives way to the folder worked out from the slug and
// version.
std::string PinDir(const SkillSource& source, std::string_view slug, const InstalledVersion& installed) {
  if (IsOneOf(installed.Dir, {"", ".", ".."}) || ContainsAnyChar(installed.Dir, "/\\")) {
    return InstalledDir(source, slug, installed.Version);
  }
  return path::Join(source.Root(), kInstalledFolder, installed.Dir);
}

Result<ScanReport> InstallIndexEntry(const SkillSource& source, const CatalogEntry& listed,
                                     std::string_view zip) {
  IndexPins pins = TRY(LoadIndexPins(source));
  // Without an "@", so that it is never the folder of a version such as "1.stage".
  const std::string staging = path::Join(source.Root(), kInstalledFolder, listed.Slug + ".stage");
  TRY(RemoveWithin(staging));
  // Covers each return below. After a success staging has been renamed away, so nothing is left to
  // remove.
  const ScopeExit discard([&] { RemoveWithin(staging).Ignore(); });

  const InstalledArchive staged = TRY(InstallArchive(zip, staging));
  Status placed = RenameToSlug(staged.Skill, listed);
  if (placed) placed = PinStaged(source, listed, staging, std::move(pins));
  // The scan has already run by now, so its report travels with an error from renaming or pinning.
  if (!placed) return placed.error().WithDetail(staged.Scan);
  return staged.Scan;
}

}  // namespace qv::skills
