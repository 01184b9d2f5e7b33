#include "gitops/local_start.h"

#include <utility>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

constexpr std::string_view kRecordPattern = "checkout-*.json";

}  // namespace

std::string CommonGitDir(const Context& ctx, const Ops& git, std::string_view checkout) {
  const GitResult common =
      git.RunAt(ctx, checkout, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common.OK() || common.Answer().empty()) return "";
  return os::RealPath(common.Answer()).value_or("");
}

Result<LocalStartRecord> LocalStartRecord::Keep(std::string_view folder, const LocalStart& start) {
  LocalStartRecord record;
  if (folder.empty()) return record;
  TRY(os::MkdirAll(folder, os::kPrivateDir));
  auto file = std::make_unique<os::File>(TRY(os::CreateTemp(folder, kRecordPattern)));
  if (!TRY(file->TryLock())) return Error("another process holds it");
  TRY(file->Write(json::Encode(start)));
  TRY(file->Sync());
  record.kept_ = std::move(file);
  return record;
}

LocalStartRecord::~LocalStartRecord() {
  if (!kept_) return;
  const std::string kept = kept_->Path();
  kept_->Close().Ignore();
  if (settled_) os::Remove(kept).Ignore();
}

void LocalStartRecord::Settled() { settled_ = true; }

void LocalStartRecord::ForEachEnded(std::string_view folder,
                                    const std::function<bool(const LocalStart&)>& give_back,
                                    const std::function<void(const Error&)>& unreadable) {
  const auto entries = os::ReadDir(folder);
  if (!entries) return;
  for (const os::DirEntry& entry : *entries) {
    if (const auto matched = path::Match(kRecordPattern, entry.Name); !matched || !*matched) continue;
    const std::string path = path::Join(folder, entry.Name);
    auto file = os::File::Open(path, os::Access::kReadWrite, os::Creation::kOpenExisting);
    if (!file) continue;
    // A record that a live process holds is its run's, still under way.
    if (const auto locked = file->TryLock(); !locked || !*locked) continue;
    const Result<LocalStart> start = [&]() -> Result<LocalStart> {
      return json::Decode<LocalStart>(TRY(file->ReadAll()));
    }();
    bool done = true;
    if (start) {
      done = give_back(*start);
    } else {
      unreadable(start.error().Wrap("could not read {}", Quoted(path)));
    }
    file->Close().Ignore();
    if (!done) continue;
    if (const Status removed = os::Remove(path); !removed)
      unreadable(removed.error().Wrap("could not remove {}", Quoted(path)));
  }
}

std::optional<LocalStart> LocalStartRecord::TakeEnded(std::string_view folder, std::string_view task_key,
                                                      std::string_view checkout) {
  std::optional<LocalStart> taken;
  ForEachEnded(
      folder,
      [&](const LocalStart& start) {
        if (taken || start.Files || start.TaskKey != task_key || start.Checkout != checkout) return false;
        taken = start;
        return true;
      },
      [](const Error&) {});
  return taken;
}

}  // namespace qv::gitops
