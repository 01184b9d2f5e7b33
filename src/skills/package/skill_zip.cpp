/*
 * Turns the bytes of a zip into the files of the one skill inside it, all in memory. Unpack
 * applies the limits and refuses links, unsafe paths and nested archives; SkillRoot then finds the
 * folder that holds the skill; ReadSkillZip strips that folder from the names and refuses whatever
 * lies outside it.
 */
#include "skills/package/skill_zip.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "platform/archive/reader.h"
#include "skills/bundle/files.h"
#include "skills/format/skill.h"

namespace qv::skills {
namespace {

// What a desktop adds when it packs a folder.
bool IsDesktopLitter(std::string_view name) {
  return name.starts_with("__MACOSX/") || path::kSlash.Base(name) == ".DS_Store";
}

// Folders and desktop litter are skipped before the count, so only real files use up the limit.
Result<FileSet> Unpack(std::string_view zip) {
  archive::Reader reader =
      TRY(archive::Reader::OpenZip(zip, {.MaxBytes = kMaxArchiveBytes}).Wrap("not a readable zip"));
  FileSet files;
  size_t count = 0;
  while (true) {
    const std::optional<archive::Entry> entry = TRY(reader.Next().Wrap("not a readable zip"));
    if (!entry) return files;
    if (entry->Type == os::FileType::kDirectory) continue;
    if (entry->Type == os::FileType::kSymlink) {
      return Errorf("the archive contains a symlink ({})", entry->Name);
    }
    const std::string name = TRY(SafeArchivePath(entry->Name));
    if (IsDesktopLitter(name)) continue;
    // Counted before reading, so the 51st file is refused without being unpacked.
    if (++count > kMaxArchiveFiles) return Errorf("the archive has more than {} files", kMaxArchiveFiles);

    Result<std::string> content = reader.ReadAll();
    if (content.Is(archive::kErrTooLarge)) {
      return Errorf("the archive unpacks to more than {} bytes", kMaxArchiveBytes);
    }
    files[name] = TRY(std::move(content));
    if (LooksLikeArchive(files[name])) {
      return Errorf("{} is itself an archive — nested archives are refused", name);
    }
  }
}

// The prefix of the skill's files: empty, or one folder and its "/".
Result<std::string> SkillRoot(const FileSet& files) {
  // A SKILL.md at the top settles it: one further down is then an ordinary file of the same skill.
  if (files.contains(kSkillFile)) return std::string();
  std::vector<std::string> roots;
  for (const auto& [name, content] : files) {
    // Cuts at the first "/", so "a/SKILL.md" gives the root "a/", while "a/b/SKILL.md" leaves
    // "b/SKILL.md" and does not match.
    const auto [folder, rest, found] = Cut(name, "/");
    if (rest == kSkillFile) roots.push_back(std::string(folder) + '/');
  }
  if (roots.size() != 1) {
    return Error("the archive must hold exactly one SKILL.md, at its root or inside one folder");
  }
  return roots.front();
}

}  // namespace

Result<FileSet> ReadSkillZip(std::string_view zip) {
  FileSet stored = TRY(Unpack(zip));
  const std::string root = TRY(SkillRoot(stored));
  FileSet files;
  for (auto& [name, content] : stored) {
    // An empty root is a prefix of every name, which then stays as it is.
    const std::optional<std::string_view> relative = CutPrefix(name, root);
    if (!relative) return Errorf("{} is outside the skill folder", name);
    if (IsHiddenPath(*relative)) return Errorf("{}: hidden files are not part of a skill", name);
    files.emplace(*relative, std::move(content));
  }
  return files;
}

}  // namespace qv::skills
