#include "artifacts/folders/result_folder.h"

#include <optional>
#include <utility>

#include "artifacts/store/registry.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/artifactpath/artifactpath.h"

namespace qv::artifacts::folders {
namespace {

// The content of a regular file that is still the one that was looked at: a link put in its place, or a
// file that grew past the limit, gives nothing.
std::optional<std::string> ReadPlainFile(const std::string& file) {
  const Result<os::FileInfo> seen = os::Lstat(file);
  if (!seen || !seen->IsRegular() || seen->Size > kMaxFolderFileSize) return std::nullopt;
  Result<os::File> opened = os::File::Open(file);
  if (!opened) return std::nullopt;
  const Result<os::FileInfo> now = opened->Stat();
  if (!now || !now->IsRegular() || !now->IsSameFile(*seen)) return std::nullopt;
  Result<std::string> data = opened->ReadAll(kMaxFolderFileSize + 1);
  if (!data || std::ssize(*data) > kMaxFolderFileSize) return std::nullopt;
  return std::move(*data);
}

bool IsHidden(std::string_view name) { return name.starts_with('.'); }

class Collector {
 public:
  explicit Collector(std::string_view root) : root_(root) {}

  std::vector<ArtifactFile> Files() && { return std::move(files_); }

  void Top() {
    const Result<std::vector<os::DirEntry>> entries = os::ReadDir(root_);
    if (!entries) return;
    for (const os::DirEntry& entry : *entries) {
      if (Full()) return;
      if (IsHidden(entry.Name)) continue;
      if (entry.IsDir()) {
        if (entry.Name != "inputs" && entry.Name != "runs") Sub(entry.Name);
      } else if (entry.IsRegular()) {
        Take(path::Join(root_, entry.Name), entry.Name);
      }
    }
  }

 private:
  bool Full() const { return files_.size() >= kMaxFolderFiles; }

  void Sub(const std::string& name) {
    const std::string folder = path::Join(root_, name);
    const Result<std::vector<os::DirEntry>> entries = os::ReadDir(folder);
    if (!entries) return;
    for (const os::DirEntry& entry : *entries) {
      if (Full()) return;
      if (IsHidden(entry.Name) || !entry.IsRegular()) continue;
      // A folder swapped for a link while it was read leads elsewhere.
      const Result<os::FileInfo> still = os::Lstat(folder);
      if (!still || !still->IsDir()) return;
      Take(path::Join(folder, entry.Name), name + "/" + entry.Name);
    }
  }

  void Take(const std::string& file, std::string relative) {
    if (artifactpath::Secret(relative)) return;
    std::optional<std::string> data = ReadPlainFile(file);
    if (!data) return;
    const bool primary = relative == "RESULT.md" || relative == "PLAN.md";
    files_.push_back({.LogicalPath = relative,
                      .Kind = KindForPath(relative),
                      .Title = path::kSlash.Base(relative),
                      .Data = std::move(*data),
                      .Primary = primary});
  }

  std::string root_;
  std::vector<ArtifactFile> files_;
};

}  // namespace

std::string KindForPath(std::string_view logical_path) {
  if (logical_path == "PLAN.md") return std::string(store::kKindPlan);
  const std::string extension = ToLower(path::kSlash.Ext(logical_path));
  if (extension == ".csv" || extension == ".json" || extension == ".yml" || extension == ".yaml") {
    return std::string(store::kKindData);
  }
  if (extension == ".log") return std::string(store::kKindLog);
  if (extension == ".diff" || extension == ".patch" || extension == ".mbox")
    return std::string(store::kKindPatch);
  return std::string(store::kKindFile);
}

std::vector<ArtifactFile> ResultFolderFiles(std::string_view folder) {
  Collector collector(folder);
  collector.Top();
  return std::move(collector).Files();
}

}  // namespace qv::artifacts::folders
