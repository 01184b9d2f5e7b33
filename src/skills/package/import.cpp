/*
 * Turns uploads, downloaded archives and existing skills into new skill folders. The two import
 * paths read the files into memory, drop the manifest, scan, parse and settle the name, and only
 * then write; a duplicate skips the scan and takes its name from the caller. The paths meet in
 * Store, which renders SKILL.md afresh from the parsed skill. That makes the order binding: the
 * name has to be final before Store, since it decides both the folder and the text.
 */
#include "skills/package/import.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/bundle/files.h"
#include "skills/format/name.h"
#include "skills/library/folders.h"
#include "skills/lookup/local.h"
#include "skills/package/names.h"
#include "skills/package/skill_folder.h"
#include "skills/package/skill_zip.h"
#include "skills/scan/scan.h"

namespace qv::skills {
namespace {

// Adds an empty entry if there is none, so a file set without a SKILL.md parses as empty text.
std::string& SkillText(FileSet& files) { return files[std::string(kSkillFile)]; }

// The extension alone picks the reader, whatever its case. The size check here covers the single
// Markdown file, which does not go through ReadSkillZip.
Result<FileSet> ReadUpload(std::string_view file_name, std::string_view bytes) {
  const std::string extension = ToLower(path::kWindows.Ext(file_name));
  if (extension == ".zip" || extension == ".skill") return ReadSkillZip(bytes);
  if (extension != ".md") return Error("upload a SKILL.md, .zip or .skill file");
  if (bytes.size() > kMaxArchiveBytes) return Errorf("SKILL.md is larger than {} bytes", kMaxArchiveBytes);
  return FileSet{{std::string(kSkillFile), std::string(bytes)}};
}

Result<ScanReport> ScanUpload(const FileSet& files) {
  ScanReport report = ScanSkill(files, ScanMode::kUntrusted);
  // Looked up before the general verdict, so that a stored secret gets a message naming its file
  // instead of the summary.
  const auto secret = std::ranges::find(report.Findings, "vault_secret", &ScanFinding::Rule);
  if (secret != report.Findings.end()) {
    return Errorf("{} contains a value from the secrets store — refusing the import", secret->File)
        .WithDetail(report);
  }
  if (report.Blocked()) return Errorf("import refused — {}", report.Summary()).WithDetail(report);
  return report;
}

// Compares exactly, so callers pass a name that is already normalised or validated.
Status RefuseReserved(std::string_view name, std::string_view advice) {
  if (name != kPresetsFolder) return {};
  return Errorf("{}: {} is reserved for the preset library — {}", kErrSkillNameTaken, Quoted(name), advice);
}

Result<Skill> ParseUpload(std::string_view file_name, std::string_view text) {
  // The stem of "Notes.md" goes to ParseSkill as "notes", but a file called SKILL.md says nothing
  // about the name, so its stem is withheld.
  const std::string stem = ToLower(path::kWindows.Stem(file_name));
  Skill skill = ParseSkill(text, stem == "skill" ? "" : stem);
  // Tried before the general normalising: a name that is wrong only in its case or outer blanks is
  // simply lowered, and does not leave its old spelling behind as a display name.
  if (std::string lower = TrimLower(skill.Name); IsValidSkillName(lower)) skill.Name = std::move(lower);
  NormaliseImportedName(skill);
  TRY(RefuseReserved(skill.Name, "rename the skill"));
  if (IsBlank(skill.Body)) return Error("the SKILL.md has no instructions");
  return skill;
}

// Tries "notes", then "notes-2", "notes-3" and so on. A folder on disk blocks a name even if
// `in_use` does not know it. The suffix can make a long name invalid, so each candidate is
// validated again, and that or the highest number ends the search.
Result<std::string> FreeName(const std::string& wanted, const NameInUse& in_use) {
  std::string name = wanted;
  for (int number = 2; in_use(name) || os::IsDir(path::Join(SkillsDir(), name)); ++number) {
    name = fmt::format("{}-{}", wanted, number);
    if (number > kLastNameNumber || !IsValidSkillName(name)) {
      return Errorf("no free name for {}", Quoted(wanted));
    }
  }
  return name;
}

// Writes the rendered skill with its other files into `parent`, and returns the path of its SKILL.md.
Result<std::string> Store(std::string_view parent, const Skill& skill, FileSet files) {
  // Replaces the SKILL.md text that came with the files; otherwise a changed name would show in
  // the folder but not in the file.
  SkillText(files) = skill.Render();
  const std::string folder = path::Join(parent, skill.Name);
  TRY(WriteSkillFolder(folder, files));
  return path::Join(folder, kSkillFile);
}

}  // namespace

Result<ImportedSkill> ImportSkill(std::string_view file_name, std::string_view bytes,
                                  const NameInUse& in_use) {
  FileSet files = TRY(ReadUpload(file_name, bytes));
  // Done before counting and scanning, so a manifest that came along is neither reported nor
  // stored.
  files.erase(std::string(kManifestFile));
  ImportedSkill imported{.Files = std::ssize(files) - 1};
  imported.Scan = TRY(ScanUpload(files));

  Skill skill = TRY(ParseUpload(file_name, SkillText(files)));
  // `skill.Name` keeps the requested name until `Renamed` has been worked out, and takes the final
  // one just before Store.
  imported.Name = skill.Name;
  if (in_use) imported.Name = TRY(FreeName(skill.Name, in_use));
  imported.Renamed = imported.Name != skill.Name;
  imported.DisplayName = skill.DisplayName;
  skill.Name = imported.Name;
  imported.Path = TRY(Store(SkillsDir(), skill, std::move(files)));
  return imported;
}

Result<std::string> DuplicateSkillToLocal(const Skill& skill, std::string_view new_name) {
  // The new name is the caller's explicit choice, so an invalid one is an error here and is not
  // turned into a slug.
  if (!IsValidSkillName(new_name)) return Errorf("invalid skill name {}", Quoted(new_name));
  TRY(RefuseReserved(new_name, "choose another name"));
  const Bundle bundle = BundleFiles(skill);
  if (bundle.Err) return *bundle.Err;

  FileSet files;
  // Reads all files before anything is written, so a failed read leaves no partial copy. SKILL.md
  // is skipped because Store renders it from `copy`.
  for (const BundleFile& file : bundle.Files) {
    if (file.Rel != kSkillFile) files[file.Rel] = TRY(os::ReadFile(file.Abs));
  }
  Skill copy = skill;
  copy.Name = new_name;
  return Store(SkillsDir(), copy, std::move(files));
}

Result<InstalledArchive> InstallArchive(std::string_view zip, std::string_view parent) {
  Result<FileSet> files = ReadSkillZip(zip);
  // No scan has run yet at this point, so a bare report with the blocked status stands in for one.
  if (!files) return files.error().WithDetail(ScanReport{.Status = std::string(kScanBlocked)});
  files->erase(std::string(kManifestFile));
  ScanReport report = ScanSkill(*files, ScanMode::kUntrusted);
  if (report.Blocked()) return Errorf("refused: {}", report.Summary()).WithDetail(report);

  // There is no file name to fall back on, so a name that yields no valid slug ends up as "skill".
  Skill skill = ParseSkill(SkillText(*files));
  NormaliseImportedName(skill);
  const Result<std::string> stored = Store(parent, skill, *std::move(files));
  if (!stored) return stored.error().WithDetail(report);
  // Set only now, because the path is known once the files are stored.
  skill.Path = *stored;
  return InstalledArchive{std::move(skill), std::move(report)};
}

}  // namespace qv::skills
