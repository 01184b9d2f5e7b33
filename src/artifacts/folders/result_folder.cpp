/*
 * Looks through a result folder and its direct sub-folders and turns the files found there into
 * artifacts and store writes. The work has two steps: the listing records each candidate with its
 * stat, and the read opens it again and accepts it only if it is still the same file.
 * ResultFolderFiles joins the two, and a file that fails the second step is left out without an
 * error. The folder can change in the meantime, which is why file types are checked again at each
 * step.
 */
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

bool IsHidden(std::string_view name) { return name.starts_with('.'); }

class Collector {
 public:
  explicit Collector(std::string_view root) : root_(root) {}

  // Moves the list out, so the && allows the call only on a collector that is being given up.
  std::vector<ListedFile> Files() && { return std::move(files_); }

  void Top() {
    // A folder that the agent replaced by a link leads elsewhere.
    const Result<os::FileInfo> folder = os::Lstat(root_);
    // A missing folder ends here too, with an empty list.
    if (!folder || !folder->IsDir()) return;
    const Result<std::vector<os::DirEntry>> entries = os::ReadDir(root_);
    if (!entries) return;
    for (const os::DirEntry& entry : *entries) {
      // Asked before each entry, so a sub-folder that fills the list also ends the walk at the
      // top.
      if (Full()) return;
      if (IsHidden(entry.Name)) continue;
      if (entry.IsDir()) {
        // Only folders are skipped by these names; a regular file called "runs" at the top is
        // still listed.
        if (entry.Name != "inputs" && entry.Name != "runs") Sub(entry.Name);
      } else if (entry.IsRegular()) {
        Take(path::Join(root_, entry.Name), entry.Name);
      }
    }
  }

 private:
  bool Full() const { return files_.size() >= kMaxFolderFiles; }

  // Goes no deeper: for a/b/deep.txt, "b" is not a regular file inside "a" and is passed over.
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

  // Refused files do not use up any of the 20 places. The size limit is inclusive: 5242880 bytes
  // pass and 5242881 do not.
  void Take(std::string file, std::string relative) {
    if (artifactpath::Secret(relative)) return;
    const Result<os::FileInfo> seen = os::Lstat(file);
    if (!seen || !seen->IsRegular() || seen->Size > kMaxFolderFileSize) return;
    files_.push_back(
        {.Path = std::move(file), .Root = root_, .LogicalPath = std::move(relative), .Seen = *seen});
  }

  std::string root_;
  std::vector<ListedFile> files_;
};

}  // namespace

std::string KindForPath(std::string_view logical_path) {
  // Compares the whole path, so docs/PLAN.md falls through to its extension and becomes a plain
  // file.
  if (logical_path == "PLAN.md") return std::string(store::kKindPlan);
  // Lower case makes t.CSV data. Only the last extension counts, so archive.tar.gz is judged by
  // .gz and ends as file.
  const std::string extension = ToLower(path::kSlash.Ext(logical_path));
  if (extension == ".csv" || extension == ".json" || extension == ".yml" || extension == ".yaml") {
    return std::string(store::kKindData);
  }
  if (extension == ".log") return std::string(store::kKindLog);
  if (extension == ".diff" || extension == ".patch" || extension == ".mbox")
    return std::string(store::kKindPatch);
  return std::string(store::kKindFile);
}

std::vector<ListedFile> ListResultFolder(std::string_view folder) {
  Collector collector(folder);
  collector.Top();
  return std::move(collector).Files();
}

std::optional<std::string> ReadListedFile(const ListedFile& file, os::FileInfo* opened) {
  Result<os::File> handle = os::File::OpenBeneath(file.Root, file.LogicalPath);
  if (!handle) return std::nullopt;
  const Result<os::FileInfo> now = handle->Stat();
  // Checks the opened handle and not the path, so a swap after the open cannot change the answer.
  // The same file with new content still passes, as long as it fits the limit.
  if (!now || !now->IsRegular() || !now->IsSameFile(file.Seen) || now->Size > kMaxFolderFileSize) {
    return std::nullopt;
  }
  // Set before the read, so it can be filled in even when nothing is returned.
  if (opened != nullptr) *opened = *now;
  // Asks for one byte more than allowed, so a file that grew after the stat comes out too long and
  // is refused instead of being filed cut short.
  Result<std::string> data = handle->ReadAll(kMaxFolderFileSize + 1);
  if (!data || std::ssize(*data) > kMaxFolderFileSize) return std::nullopt;
  return std::move(*data);
}

ArtifactFile ToArtifactFile(const ListedFile& file, std::string data) {
  const std::string& relative = file.LogicalPath;
  return {.LogicalPath = relative,
          .Kind = KindForPath(relative),
          .Title = path::kSlash.Base(relative),
          .Data = std::move(data),
          .Primary = relative == "RESULT.md" || relative == "PLAN.md"};
}

std::vector<ArtifactFile> ResultFolderFiles(std::string_view folder) {
  std::vector<ArtifactFile> files;
  // The limit of 20 applies to the listing, so a file dropped at the read is not replaced by a
  // later one.
  for (const ListedFile& listed : ListResultFolder(folder)) {
    std::optional<std::string> data = ReadListedFile(listed);
    if (data) files.push_back(ToArtifactFile(listed, std::move(*data)));
  }
  return files;
}

store::ArtifactWrite ToWrite(ArtifactFile file, int64_t task_id, std::optional<int64_t> repo_id) {
  return {.TaskID = task_id,
          .RepoID = repo_id,
          .LogicalPath = std::move(file.LogicalPath),
          .Kind = std::move(file.Kind),
          .Title = std::move(file.Title),
          .Primary = file.Primary,
          .Data = std::move(file.Data)};
}

}  // namespace qv::artifacts::folders
