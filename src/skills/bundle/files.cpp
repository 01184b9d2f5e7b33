/*
 * Lists the files of a skill folder and hashes them into one identity. BundleFiles walks the
 * folder, enforces the limits and sorts; SupportFiles and Fingerprint both work from the Bundle it
 * returns. A caller that needs the names and the fingerprint can list once and pass the same
 * Bundle to both, so that they describe the same listing.
 */
#include "skills/bundle/files.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/path.h"

namespace qv::skills {

Status WalkSkillFolder(std::string_view dir, const std::function<Status(const os::WalkEntry&)>& visit) {
  return os::Walk(dir, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (entry.Name.starts_with('.')) return os::WalkStep::kSkipDir;
    if (entry.IsDir() && os::Lstat(path::Join(entry.Path, kSkillFile))) return os::WalkStep::kSkipDir;
    if (entry.IsRegular() || entry.IsSymlink()) TRY(visit(entry));
    return os::WalkStep::kContinue;
  });
}

Bundle BundleFiles(const Skill& skill) {
  Bundle bundle;
  if (skill.Path.empty()) return bundle;

  int64_t total = 0;
  const Status walked = WalkSkillFolder(skill.Dir(), [&](const os::WalkEntry& entry) -> Status {
    if (entry.IsSymlink()) return {};
    const os::FileInfo info = TRY(os::Lstat(entry.Path));
    total += info.Size;
    // The total already includes this file, so the one that crosses a limit is not listed: 200
    // files pass and the 201st fails.
    if (bundle.Files.size() == kMaxSkillFiles || total > kMaxSkillBytes) return kErrSkillTooLarge;
    bundle.Files.push_back({entry.Relative, entry.Path, info.Size, info.Perm & 0777});
    return {};
  });
  if (!walked) bundle.Err = walked.error();
  // Fingerprint hashes in list order, so without the sort one folder could get two fingerprints.
  std::ranges::sort(bundle.Files, {}, &BundleFile::Rel);
  return bundle;
}

std::vector<std::string> SupportFiles(const Skill& skill) { return SupportFiles(BundleFiles(skill)); }

std::vector<std::string> SupportFiles(const Bundle& bundle) {
  std::vector<std::string> names = Transform(bundle.Files, &BundleFile::Rel);
  std::erase(names, kSkillFile);
  return names;
}

std::string Fingerprint(const Skill& skill) { return Fingerprint(skill, BundleFiles(skill)); }

std::string Fingerprint(const Skill& skill, const Bundle& bundle) {
  crypto::Hasher hasher;
  // The NUL ends each field, so that "ab", "c" and "a", "bc" hash differently.
  const auto add = [&hasher](std::string_view field) { hasher.Update(field).Update({"\0", 1}); };
  add(kSkillFile);
  add(skill.Render());

  for (const BundleFile& file : bundle.Files) {
    if (file.Rel == kSkillFile) continue;
    if (const Result<std::string> content = os::ReadFile(file.Abs)) {
      add(file.Rel);
      add(*content);
    }
  }
  if (bundle.Err) add("truncated");
  return hasher.HexDigest();
}

}  // namespace qv::skills
