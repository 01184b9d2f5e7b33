#include "gitops/run_records.h"

#include <mutex>
#include <string>

#include "base/path.h"
#include "os/fs.h"

namespace qv::gitops {
namespace {

// A record is made, then locked: a look for ended runs' records in between would take it, still empty, for
// one, and remove it. The worker's runs look while others make theirs, so the two steps are one to them.
std::mutex making;

}  // namespace

Result<std::unique_ptr<os::File>> KeepRunRecord(std::string_view folder, std::string_view pattern,
                                                std::string_view text) {
  TRY(os::MkdirAll(folder, os::kPrivateDir));
  std::unique_lock made(making);
  auto file = std::make_unique<os::File>(TRY(os::CreateTemp(folder, pattern)));
  if (!TRY(file->TryLock())) return Error("another process holds it");
  made.unlock();
  TRY(file->Write(text));
  TRY(file->Sync());
  return file;
}

void ForEachEndedRunRecord(std::string_view folder, std::string_view pattern,
                           const std::function<void(os::File& record)>& ended) {
  const auto entries = os::ReadDir(folder);
  if (!entries) return;
  for (const os::DirEntry& entry : *entries) {
    if (const auto matched = path::Match(pattern, entry.Name); !matched || !*matched) continue;
    std::unique_lock made(making);
    auto file =
        os::File::Open(path::Join(folder, entry.Name), os::Access::kReadWrite, os::Creation::kOpenExisting);
    if (!file) continue;
    // A record that a live process holds is its run's, still under way.
    if (const auto locked = file->TryLock(); !locked || !*locked) continue;
    made.unlock();
    ended(*file);
  }
}

}  // namespace qv::gitops
