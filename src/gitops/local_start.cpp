/*
 * Keeps a run's LocalStart as a JSON file and hands back the files whose runs ended without
 * settling them. Keep writes the file, Settled marks it as done with, and the destructor acts on
 * that mark. ForEachEnded goes over what was left behind, and TakeEnded is the same walk with a
 * filter. Both sides share one name pattern, by which the walk finds what Keep wrote.
 */
#include "gitops/local_start.h"

#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "gitops/repository_folders.h"
#include "gitops/run_records.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kCheckoutRecordPattern = "checkout-*.json";

}  // namespace

GitFolders NoteGitFolders(const Context& ctx, const Ops& git, std::string_view checkout) {
  Result<RepositoryFolders> found = FindRepositoryFolders(ctx, checkout, git.GitEnv());
  if (!found) return {};
  return {.GitDir = std::move(found->Own), .CommonDir = std::move(found->Common)};
}

bool HasItsGitFolders(const Context& ctx, const Ops& git, const LocalStart& start) {
  // Known comes before the comparison because a failed lookup gives two empty folders, and two
  // failures would compare equal.
  return path::IsAbs(start.Checkout) && start.Folders.Known() &&
         NoteGitFolders(ctx, git, start.Checkout) == start.Folders;
}

Result<LocalStartRecord> LocalStartRecord::Keep(std::string_view folder, const LocalStart& start) {
  LocalStartRecord record;
  if (folder.empty()) return record;
  record.kept_ = TRY(KeepRunRecord(folder, kCheckoutRecordPattern, json::Encode(start)));
  return record;
}

LocalStartRecord::~LocalStartRecord() {
  // Null for a record kept in no folder and for one that was moved from, so the file is left to
  // the object that it moved to.
  if (!kept_) return;
  const std::string kept = kept_->Path();
  kept_->Close().Ignore();
  if (settled_) os::Remove(kept).Ignore();
}

void LocalStartRecord::Settled() { settled_ = true; }

void LocalStartRecord::ForEachEnded(std::string_view folder,
                                    const std::function<bool(const LocalStart&)>& give_back,
                                    const std::function<void(const Error&)>& unreadable) {
  ForEachEndedRunRecord(folder, kCheckoutRecordPattern, [&](os::File& file) {
    const std::string path = file.Path();
    // The lambda gives TRY a function to return from, so a failed read and a failed decode both
    // end up in `start`.
    const Result<LocalStart> start = [&]() -> Result<LocalStart> {
      return json::Decode<LocalStart>(TRY(file.ReadAll()));
    }();
    // Stays true for a record that cannot be read, which is then removed below.
    bool done = true;
    if (start) {
      done = give_back(*start);
    } else {
      unreadable(start.error().Wrap("could not read {}", Quoted(path)));
    }
    file.Close().Ignore();
    if (!done) return;
    if (const Status removed = os::Remove(path); !removed)
      unreadable(removed.error().Wrap("could not remove {}", Quoted(path)));
  });
}

std::optional<LocalStart> LocalStartRecord::TakeEnded(std::string_view folder, std::string_view task_key,
                                                      std::string_view checkout) {
  std::optional<LocalStart> taken;
  ForEachEnded(
      folder,
      [&](const LocalStart& start) {
        // Answering false leaves a record where it is: one with Files, of another task or
        // checkout, or a second match. For T-4 in /c, a call that names /other takes nothing.
        if (taken || start.Files || start.TaskKey != task_key || start.Checkout != checkout) return false;
        taken = start;
        return true;
      },
      [](const Error&) {});
  return taken;
}

}  // namespace qv::gitops
