/*
 * Applies a synced update to a library once its files pass the scan. AutoUpdateSource picks the
 * path by the kind of library; the Updater gets the incoming files, scans them and only then calls
 * the provider's Update. Each result ends up in the outcome as an applied pin or as a reason for
 * holding back. A kind whose provider is no Differ gets an empty outcome.
 */
#include "skills/incoming/auto_update.h"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "skills/bundle/files.h"
#include "skills/providers/git_checkout.h"
#include "skills/scan/scan.h"

namespace qv::skills {
namespace {

Status RequireCleanScan(const FileSet& files) {
  const ScanReport report = ScanSkill(files, ScanMode::kUntrusted);
  if (report.Status != kScanOK) return Error(report.Summary());
  return {};
}

Status RequireCleanScan(const CommittedSkill& skill) {
  TRY(RequireCleanScan(skill.Files));
  // The scan saw just the files that could be read, so any left over refuses the skill even when
  // the report is ok.
  if (skill.Unread.empty()) return {};
  return Errorf("not every file could be scanned ({} left out, the first is {})", skill.Unread.size(),
                Quoted(skill.Unread.front()));
}

// A line for each skill at the fetched tip that must not be applied unseen.
Result<std::vector<std::string>> ObjectionsToTip(const Context& ctx, std::string_view checkout,
                                                 const std::string& head) {
  // The scan has to cover the very commit that Update is given. A tip that cannot be read counts
  // as moved, since the caller passes a head that is not empty.
  if (FetchedTip(ctx, checkout).value_or("") != head) {
    return Error("the fetched tip moved since the sync — sync again");
  }
  const std::vector<TreeFile> tree = TRY(ListTree(ctx, checkout, head));
  std::vector<std::string> objections;
  for (const TreeFile& file : tree) {
    if (path::kSlash.Base(file.Path) != kSkillFile || IsHiddenPath(file.Path)) continue;
    // tools/a/SKILL.md gives tools/a. A SKILL.md at the root gives an empty folder, which the
    // message below replaces with the file's name.
    const std::string_view folder = TrimSuffix(TrimSuffix(file.Path, kSkillFile), "/");
    const CommittedSkill skill = TRY(ReadCommittedSkill(ctx, checkout, tree, folder));
    // A failed scan adds a line and the loop goes on, whereas a failed read above ends the whole
    // check.
    if (const Status clean = RequireCleanScan(skill); !clean) {
      objections.push_back(fmt::format("{}: {}", Or(folder, kSkillFile), clean.error()));
    }
  }
  return objections;
}

class Updater {
 public:
  Updater(const Context& ctx, const SkillSource& source, SkillSourceProvider& provider, Differ& differ)
      : ctx_(ctx), source_(source), provider_(provider), differ_(differ) {}

  void ApplyTip(const std::string& head) {
    Result<std::vector<std::string>> objections = ObjectionsToTip(ctx_, source_.Root(), head);
    if (!objections) {
      Record(objections.error());
    } else if (objections->empty()) {
      Record(provider_.Update(ctx_, source_, head));
    } else {
      // One objection holds back the whole tip, so Update is not called.
      outcome_.Held = *std::move(objections);
    }
  }

  void ApplyArchive(std::string_view sha) { Record(UpdateArchive(sha)); }
  void ApplyEntry(const std::string& slug) { Record(UpdateEntry(slug).Wrap("{}", slug)); }

  const AutoUpdated& Outcome() const { return outcome_; }

 private:
  Result<std::string> UpdateArchive(std::string_view sha) {
    const FileSet files = TRY(differ_.IncomingFiles(ctx_, source_, {}));
    // TRY returns on a failed scan, so Update is not reached.
    TRY(RequireCleanScan(files).Wrap("archive"));
    return provider_.Update(ctx_, source_, sha);
  }

  Result<std::string> UpdateEntry(const std::string& slug) {
    const FileSet files = TRY(differ_.IncomingFiles(ctx_, source_, {.Name = slug}));
    TRY(RequireCleanScan(files));
    return provider_.Update(ctx_, source_, slug);
  }

  void Record(const Result<std::string>& pin) {
    if (pin) {
      outcome_.Applied.push_back(*pin);
    } else {
      outcome_.Held.push_back(pin.error().Message());
    }
  }

  // What these refer to must outlive the object; AutoUpdateSource keeps the provider alive through
  // its own shared pointers.
  const Context& ctx_;
  const SkillSource& source_;
  SkillSourceProvider& provider_;
  Differ& differ_;
  AutoUpdated outcome_;
};

}  // namespace

AutoUpdated AutoUpdateSource(const Context& ctx, const SkillSource& source, const SourceSyncStatus& status) {
  const std::shared_ptr<SkillSourceProvider> provider = ProviderFor(source.Kind);
  const std::shared_ptr<Differ> differ = std::dynamic_pointer_cast<Differ>(provider);
  // The cast also gives null for a null provider, so this one test covers both dereferences below.
  if (!differ) return {};

  Updater updater(ctx, source, *provider, *differ);
  if (source.Kind == kKindGit && !status.Incoming.empty() && !status.Head.empty()) {
    updater.ApplyTip(status.Head);
  } else if (source.Kind == kKindArchive && !status.Incoming.empty()) {
    updater.ApplyArchive(status.Incoming.back());
  } else if (source.Kind == kKindIndex) {
    for (const SkillUpdate& update : status.Updates) updater.ApplyEntry(update.Name);
  }
  return updater.Outcome();
}

}  // namespace qv::skills
