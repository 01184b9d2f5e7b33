/*
 * Copies artifacts from the blob store into folders on disk, in two ways that share CopyBlob.
 * ResolveArtifactInputs lays out the artifacts pinned to a task in a fresh folder and is strict: a
 * missing pin or a failed copy ends it with an error. RestoreArtifactHeads puts a task's own
 * artifacts back where nothing stands in their place and is lenient: what it can't place is
 * skipped, and it returns how many it restored.
 */
#include "artifacts/folders/inputs.h"

#include <optional>
#include <set>
#include <tuple>

#include "artifacts/store/content.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::artifacts::folders {
namespace {

// The prefix "inputs/" in RestoreArtifactHeads has to change together with this name.
constexpr std::string_view kInputsFolder = "inputs";

// One element of tasks.input_artifacts: [{"artifact_id": 7}] decodes to a single pin of artifact
// 7.
struct ArtifactInput {
  int64_t ArtifactID = 0;

  static void Fields(auto& self, auto&& field) { field("artifact_id", self.ArtifactID); }
};

// What a copy needs of a pinned artifact: Name is the last element of its logical path, and Sum
// the hash under which the store opens its content.
struct ResolvedInput {
  int64_t ID = 0;
  std::string Kind;
  std::string Name;
  std::string Sum;
};

Result<std::vector<ArtifactInput>> Pins(const Context& ctx, db::Pool& pool, int64_t task_id) {
  const auto value = TRY(pool.QueryOptional<std::optional<std::string>>(
                                 ctx, "SELECT input_artifacts::text FROM tasks WHERE id = $1", task_id)
                             .Wrap("artifact inputs"));
  // No such task, a NULL column, blank text and a JSON null all mean that nothing is pinned. Other
  // text must decode as a list or is an error.
  if (!value || !*value || Trim(**value).empty() || Trim(**value) == "null")
    return std::vector<ArtifactInput>{};
  Result<std::vector<ArtifactInput>> pins = json::Decode<std::vector<ArtifactInput>>(**value);
  if (!pins)
    return Errorf("artifact inputs: input_artifacts is not a list of {{artifact_id}}: {}", pins.error());
  return pins;
}

Result<ResolvedInput> Resolve(const Context& ctx, db::Pool& pool, int64_t id) {
  const auto row = pool.QueryOptional<std::tuple<int64_t, std::string, std::string, std::string>>(
      ctx, "SELECT id, kind, logical_path, sha256 FROM artifacts WHERE id = $1 AND deleted_at IS NULL", id);
  if (!row || !*row) return Errorf("artifact input {}: not found", id);
  auto& [found, kind, logical_path, sum] = **row;
  return ResolvedInput{.ID = found, .Kind = kind, .Name = path::kSlash.Base(logical_path), .Sum = sum};
}

// Empties the folder, read-only copies and all. A link inside keeps its target's mode, and a link in the
// folder's place is removed as a link.
Status Recreate(const std::string& folder) {
  if (const Result<os::FileInfo> info = os::Lstat(folder); info && info->IsDir()) {
    os::Walk(
        folder,
        [](const os::WalkEntry& entry) -> Result<os::WalkStep> {
          // Entries of a folder without write permission can't be removed, so the modes are opened
          // up before RemoveAll. Failures up to there are ignored, and MkdirAll decides the
          // outcome.
          if (!entry.IsSymlink()) os::Chmod(entry.Path, os::kPublicDir).Ignore();
          return os::WalkStep::kContinue;
        },
        os::Unreadable::kSkip)
        .Ignore();
  }
  os::RemoveAll(folder).Ignore();
  return os::MkdirAll(folder);
}

// Whether anything stands at `target` or at a folder on the way to it below `root`, a link above all.
bool Taken(std::string_view root, std::string_view logical_path) {
  std::string at(root);
  // For a/b.csv this looks at a and then at a/b.csv. If a is absent, nothing can stand below it
  // and the path is free; if a is a file or a link, the path is taken.
  for (const std::string_view element : Split(logical_path, "/")) {
    at = path::Join(at, element);
    const Result<os::FileInfo> info = os::Lstat(at);
    // Only a plain "does not exist" means free. Another error, such as a denied access, counts as
    // taken.
    if (!info) return !info.error().Is(os::kErrNotExist);
    if (!info->IsDir()) return true;
  }
  // Each element was a folder, so a folder stands at the target itself.
  return true;
}

}  // namespace

Result<std::vector<std::string>> ResolveArtifactInputs(const Context& ctx, db::Pool& pool,
                                                       store::BlobStore& store, int64_t task_id,
                                                       std::string_view folder) {
  const std::vector<ArtifactInput> pins = TRY(Pins(ctx, pool, task_id));
  // Without pins the task's folder is not touched, and an inputs folder from before stays.
  if (pins.empty()) return std::vector<std::string>{};
  std::vector<ResolvedInput> inputs;
  // All pins are looked up before the folder is emptied, so a pin that is not found leaves the
  // earlier copies in place.
  for (const ArtifactInput& pin : pins) inputs.push_back(TRY(Resolve(ctx, pool, pin.ArtifactID)));

  const std::string inputs_folder = path::Join(folder, kInputsFolder);
  TRY(Recreate(inputs_folder).Wrap("artifact inputs"));
  std::set<std::string> used;
  std::vector<std::string> paths;
  for (const ResolvedInput& input : inputs) {
    std::string name = input.Kind + "-" + input.Name;
    // Two inputs can share kind and file name. With the kind "data", the name b.csv and the ids 7
    // and 9, the copies are data-b.csv and data-9-b.csv.
    if (used.contains(name)) name = fmt::format("{}-{}-{}", input.Kind, input.ID, input.Name);
    used.insert(name);
    std::string target = path::Join(inputs_folder, name);
    // The copies are read-only (0444), which is why Recreate has to change modes before it can
    // start over.
    if (const Status copied = CopyBlob(store, input.Sum, target, 0444); !copied) {
      return Errorf("artifact input {}: {}", input.ID, copied.error().Message());
    }
    paths.push_back(std::move(target));
  }
  return paths;
}

int64_t RestoreArtifactHeads(const Context& ctx, db::Pool& pool, store::BlobStore& store, int64_t task_id,
                             std::string_view folder) {
  const Result<db::Rows> rows = pool.QueryRows(ctx,
                                               R"(SELECT logical_path, sha256 FROM artifacts
                                                  WHERE task_id = $1 AND deleted_at IS NULL
                                                    AND kind <> 'final_message' AND author <> 'harness'
                                                  ORDER BY id)",
                                               task_id);
  // A failed query looks to the caller like a task with nothing to restore.
  if (!rows) return 0;
  int64_t restored = 0;
  for (const auto& [stored_path, hash] : rows->Readable<std::tuple<std::string, std::string>>()) {
    const std::string logical_path = store::CleanLogicalPath(stored_path);
    // The inputs folder belongs to ResolveArtifactInputs, so an artifact filed under that name is
    // not put back into it.
    if (logical_path.empty() || logical_path == kInputsFolder || logical_path.starts_with("inputs/"))
      continue;
    // Join would carry a path such as ../x out of the folder, so it must be local first. Taken
    // then keeps what the folder already holds, and no copy goes through a link.
    if (!path::kSlash.IsLocal(logical_path) || Taken(folder, logical_path)) continue;
    // A failed copy is left out of the count, and the next artifact follows.
    if (CopyBlob(store, hash, path::Join(folder, path::FromSlash(logical_path)), os::kPublicFile)) ++restored;
  }
  return restored;
}

Status CopyBlob(store::BlobStore& store, std::string_view hash, std::string_view target, os::Mode mode) {
  // Opened before anything is created, so an unknown hash leaves neither a folder nor an empty
  // file behind.
  std::unique_ptr<store::BlobReader> blob = TRY(store.Open(hash));
  TRY(os::MkdirAll(path::Dir(target)));
  // A new file, so that nothing that stands at the target is written through.
  os::File file = TRY(os::File::CreateNew(target, os::kPublicFile));
  // The content goes through in pieces of up to 64 KiB (1 << 16 is 65536 bytes), so memory does
  // not grow with the blob. A read of 0 bytes is its end.
  std::string buffer(size_t{1} << 16, '\0');
  while (true) {
    const size_t got = TRY(blob->Read(buffer));
    if (got == 0) break;
    TRY(file.Write(std::string_view(buffer.data(), got)));
  }
  // Closed explicitly, so that an error that shows only at the close reaches the caller.
  TRY(file.Close());
  // The requested mode is set once the content is complete; until then the file has that of
  // kPublicFile.
  return os::Chmod(target, mode);
}

}  // namespace qv::artifacts::folders
