#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/store/registry.h"
#include "os/file_info.h"
#include "runner/core/seam_records.h"

// What a task's result folder holds for filing. A run leaves its results there; the copies of its pinned
// inputs and the snapshots of scheduled runs lie beside them and are never filed.
namespace qv::artifacts::folders {

using runner::ArtifactFile;

inline constexpr size_t kMaxFolderFiles = 20;
inline constexpr int64_t kMaxFolderFileSize = 5 << 20;

// plan for "PLAN.md" itself, otherwise by the extension: data, log, patch, or file.
std::string KindForPath(std::string_view logical_path);

// The first 20 regular files of the folder and of its first-level sub-folders, in name order, each at
// most 5 MiB: no link, nothing hidden, nothing in "inputs" or "runs", and no credentials file. RESULT.md
// and PLAN.md at the top are primary. A missing folder has none.
std::vector<ArtifactFile> ResultFolderFiles(std::string_view folder);

// A file that ResultFolderFiles would take, as the listing found it.
struct ListedFile {
  std::string Path;
  std::string Root;  // The folder listed, below which LogicalPath leads.
  std::string LogicalPath;
  os::FileInfo Seen;  // Of the path itself, never of what a link names.
};

// The files that ResultFolderFiles reads, in its order, without their content.
std::vector<ListedFile> ListResultFolder(std::string_view folder);

// The content of a listed file that is still the one listed and still at most 5 MiB, opened without
// following a link below the folder or at its own name: a link or a pipe put in its place gives nothing.
// `opened` receives what the opened file was just before it was read.
std::optional<std::string> ReadListedFile(const ListedFile& file, os::FileInfo* opened = nullptr);

// The artifact that the file's content makes.
ArtifactFile ToArtifactFile(const ListedFile& file, std::string data);

// What files `file` under a task; the caller adds what else it knows of it, such as the run.
store::ArtifactWrite ToWrite(ArtifactFile file, int64_t task_id, std::optional<int64_t> repo_id);

}  // namespace qv::artifacts::folders
