/*
 * Builds a skill's zip in memory. The entries, from SKILL.md through the supporting files to the
 * manifest, pass through one local function that searches for secrets, records the content and
 * then adds it to the archive. The manifest is computed from that record, so its hashes and sizes
 * describe the packed bytes.
 */
#include "skills/package/export.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/archive/writer.h"
#include "skills/bundle/files.h"
#include "skills/package/skill_zip.h"
#include "vault/redactor.h"

namespace qv::skills {
namespace {

// Without its NULs, UTF-16 text shows its secrets too.
bool HoldsSecret(std::string_view content) {
  // The explicit length of 1 matters: as a plain C string, "\0" would be empty.
  return !vault::FindMatches(content).empty() ||
         (content.contains('\0') && !vault::FindMatches(ReplaceAll(content, {"\0", 1}, "")).empty());
}

}  // namespace

SkillManifest BuildSkillManifest(const Skill& skill, const FileSet& files) {
  SkillManifest manifest{.Name = skill.Name,
                         .Version = Or(skill.Version, "1"),
                         .Description = skill.Description,
                         .License = skill.License,
                         .Compatibility = skill.Vendors,
                         .Fingerprint = Fingerprint(skill)};
  for (const auto& [name, content] : files) {
    manifest.Files.push_back({name, crypto::Sha256Hex(content), std::ssize(content)});
  }
  return manifest;
}

Result<std::string> ExportSkill(const Skill& skill) {
  const Bundle bundle = BundleFiles(skill);
  if (bundle.Err) return *bundle.Err;

  std::string zip;
  archive::Writer writer(archive::Format::kZip, archive::ToString(zip));
  FileSet written;
  // The check comes first, so a refused file is neither recorded nor packed, and the error names
  // it.
  const auto add = [&](std::string_view name, const std::string& content, os::Mode perm) -> Status {
    if (HoldsSecret(content)) return Errorf("{} {} — remove it before exporting", name, kErrHoldsSecret);
    written.emplace(name, content);
    return writer.Add({.Name = fmt::format("{}/{}", skill.Name, name), .Perm = perm}, content);
  };
  TRY(add(kSkillFile, skill.Render(), os::kPublicFile));
  for (const BundleFile& file : bundle.Files) {
    // Both are produced here, the one above and the other below; packing the copies on disk would
    // duplicate their entries.
    if (file.Rel == kSkillFile || file.Rel == kManifestFile) continue;
    const std::string content = TRY(os::ReadFile(file.Abs));
    TRY(add(file.Rel, content, file.Mode));
  }
  // Must come last to list what was packed. It is built before `add` records it, so it does not
  // list itself.
  TRY(add(kManifestFile, json::EncodeIndented(BuildSkillManifest(skill, written)), os::kPublicFile));
  // A zip's central directory is written at the end, so the text is no complete archive until this
  // succeeds.
  TRY(writer.Close());
  return zip;
}

}  // namespace qv::skills
