/*
 * Prepares a restore on disk, applies it later and keeps a report of the outcome. Stage checks an
 * archive, backs up the current state and extracts the archive into a building folder that is
 * renamed into place; the stage.json inside marks a waiting restore. ApplyStaged uses that folder
 * up whatever the outcome and writes the report that LastReport reads and DismissLastReport
 * removes. Stage, CancelStaged and ApplyStaged change the staging under the same file lock. List
 * and Resolve share one form of name, in which a prefix tells the folder.
 */
#include "backup/stage.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "backup/archive.h"
#include "backup/create.h"
#include "backup/folders.h"
#include "backup/restore.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/time.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/config/config.h"

namespace qv::backup {
namespace {

constexpr size_t kSafetyKept = 3;

std::string StageDir() { return path::Join(Dir(), ".staged-restore"); }
// Lies beside the staging folder under the same parent, so that Swap can put it in place with a
// rename.
std::string BuildingDir() { return StageDir() + ".tmp"; }
std::string StageFile() { return path::Join(StageDir(), "stage.json"); }
std::string LockPath() { return path::Join(Dir(), ".restore"); }
std::string ReportPath() { return path::Join(Dir(), "last-restore.json"); }

// Fields run from year to second, so names that differ only in their stamp sort by time, which
// PruneSafety relies on.
std::string Stamp() { return FormatTime(Clock::System().Now(), "%Y%m%d-%H%M%S"); }

// The oldest safety backups beyond the three newest, never the one being staged.
void PruneSafety(std::string_view keep) {
  Result<std::vector<os::DirEntry>> entries = os::ReadDir(SafetyDir());
  if (!entries) return;
  std::vector<std::string> names;
  for (const os::DirEntry& entry : *entries) {
    if (!entry.IsDir() && entry.Name.ends_with(".zip")) names.push_back(entry.Name);
  }
  std::ranges::sort(names);
  // The archive being staged is skipped without lowering the count. With five files and the oldest
  // being staged, the second and third are removed, leaving that one and the two newest.
  for (size_t left = names.size(), i = 0; left > kSafetyKept && i < names.size(); ++i) {
    const std::string path = path::Join(SafetyDir(), names[i]);
    if (path::Equal(path, keep)) continue;
    os::Remove(path).Ignore();
    --left;
  }
}

// Whether the database can be asked, and its major version then.
struct Reachable {
  bool Yes = false;
  int64_t Major = 0;
};

// A missing URL, a pool that cannot be made and a failed version query all count as not reachable
// rather than as errors, so a restore without the database part can go on. Once the version is
// known, an incompatible backup is an error whichever parts were chosen.
Result<Reachable> CheckDatabase(const Context& ctx, bool force, const Manifest& manifest) {
  const std::shared_ptr<const config::Settings> settings = config::Current();
  if (config::NormalizeDatabaseURL(settings->DatabaseURL).empty()) return Reachable{};
  Result<std::unique_ptr<db::Pool>> pool = db::NewPool(*settings);
  if (!pool) return Reachable{};
  Result<int64_t> version = ServerVersionNum(ctx, **pool);
  if (!version) return Reachable{};
  const int64_t major = *version / 10000;
  TRY(CheckCompatibility(major, force, manifest));
  return Reachable{.Yes = true, .Major = major};
}

Result<std::string> SafetyBackup(const Context& ctx, const Archive& archive, const StageOptions& options,
                                 const std::vector<std::string>& parts, const logging::Logger& log) {
  // Without a long enough passphrase the safety backup is still made, but with WithoutKey set.
  const bool with_passphrase = options.Passphrase.size() >= kMinPassphrase;
  // Results are saved only if this restore is to bring them back, that is, if they were chosen and
  // the archive has them.
  const bool results = std::ranges::find(parts, kPartResults) != parts.end() &&
                       (archive.Manifest.IncludesResults || archive.Manifest.HasPart(kPartResults));
  Result<CreateResult> made =
      Create(ctx, {.Passphrase = with_passphrase ? options.Passphrase : "",
                   .WithoutKey = !with_passphrase,
                   .IncludeResults = results,
                   .IncludeSkills = true,
                   .OutPath = path::Join(SafetyDir(), "pre-restore-" + Stamp() + ".zip"),
                   .Logger = log});
  if (!made)
    return Errorf("safety backup of the current state failed, nothing was changed: {}", made.error());
  return made->Path;
}

Status WriteJSONFile(std::string_view path, const auto& value) {
  // The staging's information may include the legacy key, hence the private file mode.
  return atomicfile::WriteMode(path, json::EncodeIndented(value), os::kPrivateFile);
}

// Builds the staging beside the current one and swaps it in; the restore lock is held meanwhile.
Status Swap(const Context& ctx, const Archive& archive, std::string_view passphrase, const StageInfo& info) {
  const std::string building = BuildingDir();
  // An earlier attempt that was cut off may have left files here, which would mix with the new
  // payload.
  TRY(os::RemoveAll(building));
  // Clears a half-built folder when a step below fails. It is dismissed after the rename, when the
  // folder has become the staging.
  ScopeExit remove_building([&] { os::RemoveAll(building).Ignore(); });
  TRY(archive.Extract(ctx, passphrase, path::Join(building, "payload")));
  TRY(WriteJSONFile(path::Join(building, "stage.json"), info));
  // The old staging goes only once the new one is complete, so a failed extraction leaves the
  // earlier restore waiting. Between this step and the rename nothing is staged.
  TRY(os::RemoveAll(StageDir()));
  TRY(os::Rename(building, StageDir()));
  remove_building.Dismiss();
  return {};
}

// ApplyStaged needs the key from the file on disk, but the copies that Stage and Staged hand to
// their callers go without it.
StageInfo WithoutLegacyKey(StageInfo info) {
  info.LegacyKey.clear();
  return info;
}

}  // namespace

Result<std::vector<std::string>> NormaliseParts(const std::vector<std::string>& parts) {
  // No list at all means all parts, but a list of nothing but blanks ends in the error below, so
  // an empty choice is not taken for everything.
  if (parts.empty()) return std::vector<std::string>(std::begin(kParts), std::end(kParts));
  std::vector<std::string> normalised;
  for (const std::string& given : parts) {
    const std::string part = TrimLower(given);
    if (part.empty()) continue;
    if (std::ranges::find(kParts, part) == std::end(kParts)) {
      return Errorf("unknown part {} (want {})", Quoted(given), Join(kParts, ", "));
    }
    // Repeats are dropped and the order in which parts were first given is kept.
    if (std::ranges::find(normalised, part) == normalised.end()) normalised.push_back(part);
  }
  if (normalised.empty()) return Error("select at least one part to restore");
  return normalised;
}

// The checks on parts, passphrase, integrity and database come before any change, so a bad request
// neither makes a safety backup nor replaces a restore that is already waiting.
Result<StageInfo> Stage(const Context& ctx, std::string_view archive_path, const StageOptions& options) {
  const logging::Logger log = options.Logger.value_or(logging::Default());
  const std::vector<std::string> parts = TRY(NormaliseParts(options.Parts));
  const Archive archive = TRY(Open(archive_path));
  if (!archive.Manifest.Legacy) TRY(archive.CheckPassphrase(ctx, options.Passphrase));
  TRY(archive.VerifyIntegrity());
  // Asked even if the database is not among the parts, because the answer also decides whether a
  // safety backup is made.
  const Reachable database = TRY(CheckDatabase(ctx, options.Force, archive.Manifest));
  if (std::ranges::find(parts, kPartDatabase) != parts.end() && !database.Yes) {
    return Error(
        "this host's database is not reachable — set up its database first, then restore (the backup's data "
        "goes "
        "into this host's own database)");
  }
  StageInfo info{.Archive = archive.Name,
                 .Manifest = archive.Manifest,
                 .Parts = parts,
                 .Force = options.Force,
                 .StagedAt = Clock::System().Now(),
                 .LegacyKey = options.LegacyKey};
  // Made before the lock is taken: a restore being applied meanwhile must not wait for a whole backup.
  if (!options.SkipSafetyBackup && database.Yes) {
    info.SafetyBackup = TRY(SafetyBackup(ctx, archive, options, parts, log));
  }
  TRY(atomicfile::WithLock(ctx, LockPath(), [&] { return Swap(ctx, archive, options.Passphrase, info); }));
  // Pruning waits until the staging is in place. The archive's own path is spared because it may
  // itself be one of the safety backups.
  if (!info.SafetyBackup.empty()) PruneSafety(archive.Path);
  log.Info("restore: staged", {{"archive", info.Archive}, {"parts", info.Parts}});
  return WithoutLegacyKey(std::move(info));
}

// Reads without the lock. A missing or unreadable stage.json both count as nothing staged.
std::optional<StageInfo> Staged() {
  Result<std::string> text = os::ReadFile(StageFile());
  if (!text) return std::nullopt;
  Result<StageInfo> info = json::Decode<StageInfo>(*text);
  if (!info) return std::nullopt;
  return WithoutLegacyKey(std::move(*info));
}

Status CancelStaged(const Context& ctx) {
  // Takes the lock so that the payload is not removed while ApplyStaged is reading it.
  return atomicfile::WithLock(ctx, LockPath(), [] { return os::RemoveAll(StageDir()); });
}

Result<std::optional<Report>> ApplyStaged(const Context& ctx, const std::optional<logging::Logger>& logger) {
  // With nothing staged this returns without touching the lock. The file is read again under the
  // lock, since it may be gone by then.
  if (!os::Lstat(StageFile())) return std::nullopt;
  const logging::Logger log = logger.value_or(logging::Default());
  std::optional<Report> report;
  TRY(atomicfile::WithLock(ctx, LockPath(), [&]() -> Status {
    Result<std::string> text = os::ReadFile(StageFile());
    if (!text) return {};  // Another program applied it meanwhile.
    // Set up before decoding, so an unreadable staging is removed too and does not fail again at
    // the next call. It runs as the lambda returns, with the lock still held.
    const ScopeExit remove_stage([] { os::RemoveAll(StageDir()).Ignore(); });
    Result<StageInfo> info = json::Decode<StageInfo>(*text);
    if (!info) return Errorf("staged restore unreadable: {}", info.error());
    log.Info("restore: applying staged backup", {{"archive", info->Archive}, {"parts", info->Parts}});
    report = ApplyExtracted(ctx, path::Join(StageDir(), "payload"), log,
                            {.Manifest = info->Manifest,
                             .Parts = info->Parts,
                             .Force = info->Force,
                             .LegacyKey = info->LegacyKey,
                             .Archive = info->Archive,
                             .SafetyBackup = info->SafetyBackup});
    // The restore has already run by now, so a report that cannot be saved is no reason to fail;
    // the caller still gets it.
    WriteJSONFile(ReportPath(), *report).Ignore();
    return {};
  }));
  // The report is empty if the staging was gone once the lock was held.
  if (report) log.Info("restore: finished", {{"status", report->Status}, {"error", report->Error}});
  return report;
}

std::optional<Report> LastReport() {
  Result<std::string> text = os::ReadFile(ReportPath());
  if (!text) return std::nullopt;
  Result<Report> report = json::Decode<Report>(*text);
  if (!report) return std::nullopt;
  return std::move(*report);
}

Status DismissLastReport() {
  Status removed = os::Remove(ReportPath());
  // A report that is already gone counts as dismissed, so a second call succeeds too.
  if (!removed && removed.Is(os::kErrNotExist)) return {};
  return removed;
}

std::vector<Listed> List() {
  std::vector<Listed> listed;
  const auto scan = [&](const std::string& dir, std::string_view prefix, bool safety, bool scheduled) {
    Result<std::vector<os::DirEntry>> entries = os::ReadDir(dir);
    if (!entries) return;
    for (const os::DirEntry& entry : *entries) {
      if (entry.IsDir() || entry.Name.starts_with('.') ||
          !(entry.Name.ends_with(".zip") || entry.Name.ends_with(".tar.gz"))) {
        continue;
      }
      const std::string path = path::Join(dir, entry.Name);
      Listed item{.Name = std::string(prefix) + entry.Name, .Safety = safety, .Scheduled = scheduled};
      // If this fails, the archive is still listed, with size and time left at their defaults.
      if (Result<os::FileInfo> info = os::Stat(path)) {
        item.Size = info->Size;
        item.Modified = info->ModTime;
      }
      if (Result<Archive> archive = Open(path)) {
        Manifest manifest = std::move(archive->Manifest);
        manifest.Entries.clear();
        // Of the encryption details only Kdf and Cipher are kept; the other fields go back to
        // their defaults.
        manifest.Encryption = {.Kdf = manifest.Encryption.Kdf, .Cipher = manifest.Encryption.Cipher};
        item.Manifest = std::move(manifest);
      } else {
        // An archive that cannot be opened stays in the list along with the reason.
        item.Error = archive.error().Message();
      }
      listed.push_back(std::move(item));
    }
  };
  scan(Dir(), "", false, false);
  scan(SafetyDir(), "safety/", true, false);
  scan(ScheduledDir(), "scheduled/", false, true);
  // Sorts all three folders together, latest modification first.
  std::ranges::sort(listed, std::greater<>(), &Listed::Modified);
  return listed;
}

Result<std::string> Resolve(std::string_view name) {
  std::string dir = Dir();
  std::string_view file = name;
  // These prefixes are the ones List puts before its names: "safety/a.zip" is looked up as a.zip
  // in the safety folder.
  if (const std::optional<std::string_view> rest = CutPrefix(name, "safety/")) {
    dir = SafetyDir();
    file = *rest;
  } else if (const std::optional<std::string_view> rest = CutPrefix(name, "scheduled/")) {
    dir = ScheduledDir();
    file = *rest;
  }
  // What is left after the prefix has to be a bare file name, so the path stays in the chosen
  // folder: "safety/../a.zip" leaves "../a.zip", which is refused for its slash. Names with a
  // leading dot are refused, just as List leaves them out.
  const bool valid = !file.empty() && path::Base(file) == file && !file.starts_with('.') &&
                     !ContainsAnyChar(file, "/\\:") && (file.ends_with(".zip") || file.ends_with(".tar.gz"));
  if (!valid) return Errorf("invalid backup name {}", Quoted(name));
  const std::string path = path::Join(dir, file);
  if (!os::IsFile(path)) return Errorf("no backup named {}", Quoted(name));
  return path;
}

}  // namespace qv::backup
