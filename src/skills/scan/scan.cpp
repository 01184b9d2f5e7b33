/*
 * Scans the files of a skill, either from a set in memory or from its folder, and gathers what it
 * finds in a ScanReport. ScanSkillFolder reads the folder through SkillFiles, passes the content
 * to ScanSkill and then adds what only the walk can know: links and an early stop. ScanSkill
 * checks the total size, then SKILL.md, then each file, whose text goes on to ScanText. That order
 * is also the order of the findings, and a summary shows just the first of them.
 */
#include "skills/scan/scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/fs.h"
#include "skills/bundle/files.h"
#include "skills/format/frontmatter.h"
#include "skills/format/name.h"
#include "skills/scan/text_rules.h"

namespace qv::skills {
namespace {

constexpr size_t kMaxDescriptionSize = 1024;

// zip, gzip, 7-Zip, RAR, bzip2 and xz.
constexpr std::string_view kArchiveSignatures[] = {"PK\x03\x04", "\x1F\x8B", "7z\xBC\xAF",
                                                   "Rar!",       "BZh",      "\xFD\x37zXZ"};

ScanFinding Finding(std::string_view rule, std::string_view severity, std::string_view message,
                    std::string_view file = {}, int64_t line = 0) {
  return {std::string(rule), std::string(severity), std::string(file), line, std::string(message)};
}

// The mode matters only for findings that come through here, which are nested archives and
// symlinks.
std::string_view BlockedIfUntrusted(ScanMode mode) {
  return mode == ScanMode::kUntrusted ? kScanBlocked : kScanWarn;
}

void CheckSize(ScanReport& report) {
  // Both limits are inclusive. The file count is signed and its limit is not, hence cmp_less_equal
  // instead of a plain comparison.
  if (std::cmp_less_equal(report.Files, kMaxSkillFiles) && report.Bytes <= kMaxSkillBytes) return;
  report.Add(Finding(
      "size", kScanWarn,
      fmt::format(
          "{} files / {} bytes is over the install limits ({} / {} MB) — only SKILL.md would be installed",
          report.Files, report.Bytes, kMaxSkillFiles, kMaxSkillBytes >> 20)));
}

void CheckFrontmatter(ScanReport& report, std::string_view text) {
  const auto warn = [&report](std::string_view message) {
    report.Add(Finding("frontmatter", kScanWarn, message, kSkillFile, 1));
  };
  // One warning stands for both missing fields, so the checks below are skipped.
  if (SplitFrontmatter(text).Lines.empty()) {
    warn("no frontmatter — name and description are missing");
    return;
  }
  const Skill skill = ParseSkill(text);
  if (const std::string_view name = Trim(skill.Name); name.empty()) {
    warn("name is missing");
  } else if (name.size() > kMaxNameSize) {
    warn("name is longer than 64 characters");
  } else if (!IsValidSkillName(name)) {
    warn("name is not a valid folder name — it will be slugified");
  }
  if (const std::string_view description = Trim(skill.Description); description.empty()) {
    warn("description is missing");
  } else if (description.size() > kMaxDescriptionSize) {
    warn("description is longer than 1024 characters");
  }
  if (IsBlank(skill.Body)) {
    report.Add(Finding("frontmatter", kScanBlocked, "the SKILL.md has no instructions", kSkillFile));
  }
}

void CheckFile(ScanReport& report, std::string_view file, std::string_view bytes, ScanMode mode) {
  // Only the verdict is used. A path that merely needs cleaning, such as docs/./a.md, passes and
  // is reported under its original name.
  if (!SafeArchivePath(file)) {
    report.Add(Finding("traversal", kScanBlocked, "path leaves the skill folder", file));
    return;
  }
  if (LooksLikeArchive(bytes)) {
    report.Add(Finding("nested_archive", BlockedIfUntrusted(mode), "an archive inside the skill", file));
    return;
  }
  // Dropping the NULs also makes UTF-16 text readable to the rules.
  std::string repaired;
  // NUL is valid UTF-8, so it needs its own test. The bytes "c", NUL, "u", 0xFF, "rl" come out as
  // "curl", which the network rule then sees.
  if (bytes.contains('\0') || !utf8::IsValid(bytes)) {
    repaired = utf8::Repair(ReplaceAll(bytes, {"\0", 1}, ""), "");
    // The view now points into the repaired string, which is therefore declared outside this block
    // and lives until the rules have run.
    bytes = repaired;
    if (IsScriptFile(file) || IsMarkdownFile(file)) {
      report.Add(Finding("obfuscation", kScanWarn,
                         "a script or instruction file that is not valid UTF-8 text", file));
    }
  }
  for (ScanFinding& finding : ScanText(file, bytes)) report.Add(std::move(finding));
}

}  // namespace

ScanReport ScanSkill(const FileSet& files, ScanMode mode) {
  // Starting from ok sets a scan without findings apart from a report that was never filled in.
  ScanReport report{.Status = std::string(kScanOK), .Files = std::ssize(files)};
  for (const auto& [file, bytes] : files) report.Bytes += std::ssize(bytes);
  CheckSize(report);
  if (const std::string* text = FindOrNull(files, kSkillFile)) {
    CheckFrontmatter(report, *text);
  } else {
    report.Add(Finding("frontmatter", kScanBlocked, "no SKILL.md"));
  }
  for (const auto& [file, bytes] : files) CheckFile(report, file, bytes, mode);
  return report;
}

ScanReport ScanSkillFolder(const Skill& skill, ScanMode mode) {
  const FolderContent content = SkillFiles(skill);
  // A skill with neither folder nor body yields an empty set, which is blocked for having no
  // SKILL.md.
  ScanReport report = ScanSkill(content.Files, mode);
  for (const std::string& link : content.Symlinks) {
    report.Add(Finding("symlink", BlockedIfUntrusted(mode), "symlink (never installed)", link));
  }
  // What was read before the stop has been scanned all the same, and the file and byte counts
  // cover that part only.
  if (content.Err) {
    report.Add(Finding("size", kScanWarn, "could not read the whole folder: " + content.Err->Message()));
  }
  return report;
}

FolderContent SkillFiles(const Skill& skill) {
  FolderContent content;
  if (skill.Path.empty()) {
    if (!skill.Body.empty()) content.Files.emplace(kSkillFile, skill.Render());
    return content;
  }
  int64_t total = 0;
  const Status walked = WalkSkillFolder(skill.Dir(), [&](const os::WalkEntry& entry) -> Status {
    // Comes before the size check and the read, so a link is neither followed nor counted against
    // the limits.
    if (entry.IsSymlink()) {
      content.Symlinks.push_back(entry.Relative);
      return {};
    }
    // The size is taken before the file is read, so one that would exceed the limit is not loaded
    // into memory.
    total += TRY(os::Lstat(entry.Path)).Size;
    if (content.Files.size() == kMaxScannedFiles || total > kMaxScannedBytes) return kErrSkillTooLarge;
    std::string bytes = TRY(os::ReadFile(entry.Path));
    // A file named "a\b" must not stand in for "a/b", which sorts first: it then keeps its unsafe name.
    const std::string name = path::kWindows.ToSlash(entry.Relative);
    // Emplacing under a name already taken would silently drop the second file. Its raw name
    // contains a backslash, which SafeArchivePath refuses, so the file shows up as a traversal
    // finding.
    content.Files.emplace(content.Files.contains(name) ? entry.Relative : name, std::move(bytes));
    return {};
  });
  if (!walked) content.Err = walked.error();
  return content;
}

bool LooksLikeArchive(std::string_view bytes) {
  return std::ranges::any_of(kArchiveSignatures, [bytes](auto magic) { return bytes.starts_with(magic); });
}

Result<std::string> SafeArchivePath(std::string_view name) {
  std::string clean = path::kSlash.Clean(name);
  const bool rooted = name.starts_with('/') || (name.size() > 1 && name[1] == ':');
  // The slash in "../" matters: "..c" is an ordinary file name, while "a/../../x" cleans to "../x"
  // and leaves. An empty name cleans to "." and is refused as well.
  const bool leaves = clean == "." || clean == ".." || clean.starts_with("../");
  // These are looked up in the name as given, not in its cleaned form.
  if (rooted || leaves || name.contains('\\') || name.contains('\0')) {
    return Errorf("unsafe path {} in the archive", Quoted(name));
  }
  return clean;
}

}  // namespace qv::skills
