/*
 * Restores an extracted backup onto this host and records what happened as steps of a report. Run
 * fixes the order: the keyrings come first, since the database and the secrets file both need
 * them, then the database, the adopted key, the secrets and settings, and last the folders. A
 * failure of the keys or the database ends the run, while a later one becomes a failed step and
 * the rest goes on.
 */
#include "backup/apply.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "backup/copy.h"
#include "backup/folders.h"
#include "backup/merge.h"
#include "backup/restore.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "platform/config/config.h"
#include "platform/envfile/envfile.h"
#include "skills/library/folders.h"
#include "vault/key_files.h"

namespace qv::backup {
namespace {

// One row of the folder table: the step's name in the report, the part that must be wanted for it,
// the folder within the payload, and the folder on this host, which may be empty when none is
// configured.
struct FolderCopy {
  std::string_view Step;
  std::string_view Part;
  std::string_view Source;
  std::string Destination;
};

// Folders compares the step names "skill libraries" and "logs" to choose how to copy, so renaming
// one here without changing it there would quietly select the plain copy.
std::vector<FolderCopy> FolderCopies() {
  const std::shared_ptr<const config::Settings> settings = config::Current();
  return {
      {"skills", kPartSkills, "skills", skills::SkillsDir()},
      {"skill libraries", kPartSkills, "skill-libraries", skills::SkillLibrariesDir()},
      {"logs", kPartResults, "results/logs", LogDir()},
      {"skill results", kPartResults, "results/skill-work", settings->SkillWorkDir},
      {"artifacts", kPartResults, "results/artifacts", settings->ArtifactDir},
  };
}

// Serves for one run: it keeps references to the context, the log and the request, which must
// outlive it, and gives its report away at the end.
class Applier {
 public:
  Applier(const Context& ctx, std::string_view payload, const logging::Logger& log,
          const ApplyRequest& request)
      : ctx_(ctx), payload_(payload), log_(log), request_(request) {
    report_.Archive = request.Archive;
    report_.Parts = request.Parts.empty() ? std::vector<std::string>(std::begin(kParts), std::end(kParts))
                                          : request.Parts;
    report_.SafetyBackup = request.SafetyBackup;
    report_.StartedAt = Clock::System().Now();
  }

  // Callable on an rvalue only, because Finish moves the report out and leaves nothing for a
  // second run.
  Report Run() && {
    if (Status keys = LoadKeys(); !keys) return Finish(keys.error().Message());
    if (Wanted(kPartDatabase) && FileExists(Member(kDumpMember))) {
      if (Status restored = Database(); !restored) return Finish(restored.error().Message());
    }
    // Comes after the database, so that a failed database restore returns before a key file is
    // written on this host.
    VaultKey();
    if (Wanted(kPartSecrets)) {
      Secrets();
      Env();
    }
    SkillsNote();
    Folders();
    return Finish({});
  }

 private:
  bool Wanted(std::string_view part) const {
    return std::ranges::find(report_.Parts, part) != report_.Parts.end();
  }
  std::string Member(std::string_view member) const { return path::Join(payload_, path::FromSlash(member)); }
  void Add(std::string name, std::string status, std::string detail = {}) {
    report_.Steps.push_back(
        {.Name = std::move(name), .Status = std::move(status), .Detail = std::move(detail)});
  }

  // Sets up two keyrings: one that opens the backup's secrets and one that belongs to this host.
  // Without a keys file in the payload, the legacy key from the request serves as version 1, and
  // without that the host's own keyring is tried on the backup.
  Status LoadKeys() {
    host_keys_ = vault::KeyringFromEnv(Lookup);
    Result<std::string> text = os::ReadFile(Member(kKeysMember));
    if (!text) {
      if (!request_.LegacyKey.empty()) {
        keys_ = {.Current = request_.LegacyKey, .Version = 1};
        backup_keys_ = vault::NewKeyring(request_.LegacyKey, 1);
      } else {
        backup_keys_ = host_keys_;
      }
    } else {
      Result<KeysDoc> doc = json::Decode<KeysDoc>(*text);
      if (!doc) return Errorf("vault/keys.json unreadable: {}", doc.error());
      keys_ = *doc;
      backup_keys_ = vault::NewKeyring(keys_.Current, keys_.Version, keys_.Old);
    }
    // A host without a key takes over the backup's current one, but not its old ones. This is only
    // in memory until VaultKey writes the file. With no key in the backup either, nothing is
    // adopted.
    if (host_keys_.NotConfigured() && !keys_.Current.empty()) {
      host_keys_ = vault::NewKeyring(keys_.Current, keys_.Version);
      adopted_ = true;
    }
    return {};
  }

  // Adds its step in either case. The status it returns decides whether Run goes on, so a failure
  // here makes the whole report "failed" and not "partial".
  Status Database() {
    Result<std::string> detail = RestoreDatabase(ctx_, Member(kDumpMember), request_.Force, backup_keys_,
                                                 host_keys_, log_, request_.Manifest);
    if (detail) {
      Add("database", "ok", *detail);
      return {};
    }
    Add("database", "failed", detail.error().Message());
    // The replay committed: the previous database is gone, so the report must not call it unchanged.
    if (detail.Is(kErrRestoredNotMigrated)) return detail.error();
    return Errorf("database restore failed — the previous database is unchanged: {}", detail.error());
  }

  void VaultKey() {
    // The adopted key matters to this host only if data sealed with it may have come in, so a
    // restore of skills or results alone leaves no key file behind.
    if (!adopted_ || (!Wanted(kPartDatabase) && !Wanted(kPartSecrets))) return;
    const std::string path = vault::DefaultKeyPath(Lookup);
    if (Status written = atomicfile::WriteMode(path, keys_.Current + "\n", os::kPrivateFile); !written) {
      return Add("vault key", "failed", written.error().Message());
    }
    Add("vault key", "ok", "this host had no key; adopted the backup's at " + path);
  }

  // A payload without a secrets file adds no step. Secrets are opened with the backup's keyring
  // and go into the host's file under the host's, so LoadKeys must have run.
  void Secrets() {
    if (!FileExists(Member(kVaultFileMember))) return;
    const std::string host_file = vault::DefaultFilePath();
    Result<VaultMerge> merged =
        MergeVaultFile(ctx_, Member(kVaultFileMember), host_file, backup_keys_, host_keys_);
    if (!merged) return Add("secrets file", "failed", merged.error().Message());
    // Finish does not count a warning as a failure, so the report can still end as "ok".
    if (!merged->Warnings.empty()) {
      return Add("secrets file", "warning",
                 fmt::format("{} secret(s) restored to {}; {}", merged->Restored, host_file,
                             Join(merged->Warnings, "; ")));
    }
    Add("secrets file", "ok",
        fmt::format("{} secret(s) restored to {} (this host's connection settings kept)", merged->Restored,
                    host_file));
  }

  // Merges the backup's values into the host's settings file and does not replace that file. A
  // failure to parse or merge ends only this step.
  void Env() {
    if (!FileExists(Member(kEnvMember))) return;
    Result<envfile::Values> backup = envfile::Parse(Member(kEnvMember));
    if (!backup) return Add(".env", "failed", backup.error().Message());
    Result<std::vector<std::string>> names = MergeEnvFile(ctx_, config::EnvFilePath(), *backup);
    if (!names) return Add(".env", "failed", names.error().Message());
    Add(".env", "ok", EnvMergeDetail(*names));
  }

  // Explains why skills are absent when they were wanted. An empty list of parts means all of
  // them, so a full restore from a backup made without skills gets this note.
  void SkillsNote() {
    if (!Wanted(kPartSkills) || request_.Manifest.HasPart(kPartSkills)) return;
    Add("skills", "skipped",
        request_.Manifest.Legacy ? "a legacy backup never holds skills"
                                 : "the backup holds no skills (Include skills was not ticked); here, it "
                                   "was made without `--include-skills`");
  }

  void Folders() {
    for (const FolderCopy& copy : FolderCopies()) {
      const std::string source = Member(copy.Source);
      // A folder that the payload lacks is passed over without a step; one that it holds but that
      // has no place to go is reported as skipped.
      if (!Wanted(copy.Part) || !os::IsDir(source)) continue;
      const std::string name(copy.Step);
      if (copy.Destination.empty()) {
        Add(name, "skipped", "this host has no folder configured for it");
        continue;
      }
      const bool libraries = copy.Step == "skill libraries";
      if (libraries && !Wanted(kPartDatabase)) {
        Add(name, "skipped", "restored only together with the database, which records their pins");
        continue;
      }
      // Libraries go through ReplaceLibraries and not through CopyTree, and of the copied trees
      // only the logs are given IsHostProcessFile.
      Result<int64_t> copied = libraries             ? ReplaceLibraries(source, copy.Destination)
                               : copy.Step == "logs" ? CopyTree(source, copy.Destination, IsHostProcessFile)
                                                     : CopyTree(source, copy.Destination);
      if (!copied) {
        Add(name, "failed", copied.error().Message());
        continue;
      }
      Add(name, "ok", fmt::format("{} file(s) into {}", *copied, copy.Destination));
    }
  }

  // Sets the final status: an error that ended the run gives "failed", otherwise any failed step
  // gives "partial". With four steps "ok" and one "failed", the report is "partial" with "1
  // step(s) failed". Skipped steps and warnings leave it "ok".
  Report Finish(std::string error) {
    report_.FinishedAt = Clock::System().Now();
    const auto failed = std::ranges::count(report_.Steps, "failed", &Step::Status);
    if (!error.empty()) {
      report_.Status = "failed";
      report_.Error = std::move(error);
    } else if (failed > 0) {
      report_.Status = "partial";
      report_.Error = fmt::format("{} step(s) failed", failed);
    } else {
      report_.Status = "ok";
    }
    return std::move(report_);
  }

  const Context& ctx_;
  const std::string payload_;
  const logging::Logger& log_;
  const ApplyRequest& request_;
  Report report_;
  KeysDoc keys_;
  vault::Keyring backup_keys_;
  vault::Keyring host_keys_;
  bool adopted_ = false;
};

}  // namespace

Report ApplyExtracted(const Context& ctx, std::string_view payload, const logging::Logger& log,
                      const ApplyRequest& request) {
  return Applier(ctx, payload, log, request).Run();
}

}  // namespace qv::backup
