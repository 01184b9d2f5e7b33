#include "gitops/run_records.h"

#include <string>

#include "base/path.h"
#include "os/fs.h"

namespace qv::gitops {

Result<std::unique_ptr<os::File>> KeepRunRecord(std::string_view folder, std::string_view pattern,
                                                std::string_view text) {
  TRY(os::MkdirAll(folder, os::kPrivateDir));
  auto file = std::make_unique<os::File>(TRY(os::CreateTemp(folder, pattern)));
  if (!TRY(file->TryLock())) return Error("another process holds it");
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
    auto file =
        os::File::Open(path::Join(folder, entry.Name), os::Access::kReadWrite, os::Creation::kOpenExisting);
    if (!file) continue;
    // A record that a live process holds is its run's, still under way.
    if (const auto locked = file->TryLock(); !locked || !*locked) continue;
    ended(*file);
  }
}

}  // namespace qv::gitops
