#include "api/artifacts/routes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "artifacts/folders/result_folder.h"
#include "artifacts/folders/unchanged.h"
#include "artifacts/store/blob_store.h"
#include "artifacts/store/content.h"
#include "artifacts/store/registry.h"
#include "base/collections.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/thread_group.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/artifactpath/artifactpath.h"
#include "platform/logging/logger.h"
#include "runner/core/paths.h"
#include "vault/redactor.h"
#include "vault/secret_scan.h"

namespace qv::api::artifacts {
namespace {

namespace store = qv::artifacts::store;
namespace folders = qv::artifacts::folders;

constexpr size_t kMaxSaveBody = 10 << 20;
constexpr size_t kPreviewBytes = 200 << 10;

struct Artifact {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string LogicalPath;
  std::string Kind;
  std::string Title;
  bool Primary = false;
  int64_t Size = 0;
  std::string ContentType;
  std::string Vendor;
  std::string Model;
  Time UpdatedAt;
  std::string Sha256;  // Opens the blob; never answered.

  // The record's keys in the order that readers see them.
  json::Object JSON() const {
    return json::Object::Ordered({{"id", ID},
                                  {"task_id", TaskID},
                                  {"logical_path", LogicalPath},
                                  {"kind", Kind},
                                  {"title", Title},
                                  {"primary", Primary},
                                  {"size", Size},
                                  {"content_type", ContentType},
                                  {"vendor", Vendor},
                                  {"model", Model},
                                  {"updated_at", FormatRFC3339Nano(UpdatedAt)}});
  }
};

constexpr std::string_view kArtifactColumns = R"(
    SELECT a.id, a.task_id, a.logical_path, a.kind, a.title, a."primary", a.size, a.content_type, a.vendor,
           a.model, a.updated_at, a.sha256
    FROM artifacts a JOIN tasks t ON t.id = a.task_id)";

struct SaveBody {
  std::string Path;
  std::string Kind;  // Empty: by the path.
  std::string Title;
  bool Primary = false;
  std::string ContentBase64;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("kind", self.Kind);
    field("title", self.Title);
    field("primary", self.Primary);
    field("content_base64", self.ContentBase64);
  }
};

Error NoDatabase() { return DetailErr(503, "database unavailable"); }

Result<db::Pool*> PoolOf(const Deps& deps) {
  if (deps.Pool == nullptr) return NoDatabase();
  return deps.Pool;
}

Result<int64_t> ArtifactID(const Request& request) {
  return OrDetail(request.PathID("id"), 400, "invalid artifact id");
}

// A lookup's row, or the answer for its absence. A failed query is the database's fault, not a missing
// artifact: it is logged and answered 500, so that a client does not take a live artifact for gone.
template <class T>
Result<T> Found(const Deps& deps, Result<std::optional<T>> found, int64_t id) {
  if (!found) {
    deps.Log.Error("artifact lookup failed", {{"artifact", id}, {"err", found.error()}});
    return DetailErr(500, "could not read artifact");
  }
  if (!*found) return DetailErr(404, "artifact not found");
  return std::move(**found);
}

// The live artifact of the newest task with the key.
Result<Artifact> ArtifactOf(const Deps& deps, const Context& ctx, db::Pool& pool, std::string_view task_key,
                            int64_t id) {
  const std::string sql = fmt::format(
      "{} WHERE a.id = $2 AND a.deleted_at IS NULL AND a.task_id = "
      "(SELECT id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1)",
      kArtifactColumns);
  return Found(deps, pool.QueryOptional<Artifact>(ctx, sql, task_key, id), id);
}

Reply List(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(PoolOf(deps));
  const std::string sql = fmt::format(
      "{} WHERE a.deleted_at IS NULL AND a.task_id = "
      "(SELECT id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1) "
      "ORDER BY a.\"primary\" DESC, a.logical_path",
      kArtifactColumns);
  const Result<db::Rows> rows = pool.QueryRows(request.Ctx, sql, request.PathValue("task_key"));
  if (!rows) {
    deps.Log.Error("artifact list failed", {{"task", request.PathValue("task_key")}, {"err", rows.error()}});
    return DetailErr(500, "could not list artifacts");
  }
  return WriteJSON(200, {{"artifacts", Transform(rows->Readable<Artifact>(), &Artifact::JSON)}});
}

Reply Get(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(PoolOf(deps));
  const int64_t id = TRY(ArtifactID(request));
  return WriteJSON(200, TRY(ArtifactOf(deps, request.Ctx, pool, request.PathValue("task_key"), id)).JSON());
}

// By id alone, so that an artifact of an older task with the same key is found too.
Reply ByID(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(PoolOf(deps));
  const int64_t id = TRY(ArtifactID(request));
  const auto owner =
      pool.QueryOptional<std::string>(request.Ctx,
                                      "SELECT t.task_key FROM artifacts a JOIN tasks t ON t.id = a.task_id "
                                      "WHERE a.id = $1 AND a.deleted_at IS NULL",
                                      id);
  const std::string key = TRY(Found(deps, owner, id));
  const std::string sql = fmt::format("{} WHERE a.id = $1 AND a.deleted_at IS NULL", kArtifactColumns);
  const Artifact artifact = TRY(Found(deps, pool.QueryOptional<Artifact>(request.Ctx, sql, id), id));
  return WriteJSON(200, json::Object::Ordered({{"task_key", key}, {"artifact", artifact.JSON()}}));
}

Reply Content(const Deps& deps, const Request& request) {
  db::Pool& pool = *TRY(PoolOf(deps));
  const int64_t id = TRY(ArtifactID(request));
  const Artifact artifact = TRY(ArtifactOf(deps, request.Ctx, pool, request.PathValue("task_key"), id));
  store::FSBlobStore blobs = store::FSBlobStore::Current();
  Result<std::unique_ptr<store::BlobReader>> blob = blobs.Open(artifact.Sha256);
  if (!blob) return DetailErr(410, "artifact bytes are missing");
  Result<std::string> data = (*blob)->ReadAll();
  if (!data) return DetailErr(500, "could not read artifact");
  const bool binary = store::IsBinary(*data);
  if (request.Query("preview") == "1") {
    if (binary) {
      return WriteJSON(
          200, {{"binary", true}, {"size", std::ssize(*data)}, {"content_type", artifact.ContentType}});
    }
    // The whole text is redacted before it is cut, so that no part of a secret is left at the cut.
    std::string text = vault::RedactSecrets(*data).Text;
    const bool truncated = text.size() > kPreviewBytes;
    if (truncated) text.resize(kPreviewBytes);
    return WriteJSON(200, {{"text", text},
                           {"truncated", truncated},
                           {"size", artifact.Size},
                           {"content_type", artifact.ContentType}});
  }
  httpapi::Response response = httpapi::WriteBytes(
      200, artifact.ContentType, binary ? std::move(*data) : vault::RedactSecrets(*data).Text);
  response.Headers.Set("Cache-Control", "no-store");
  return response;
}

// The newest task with the key, and its newest run.
struct SavingTask {
  int64_t ID = 0;
  std::optional<int64_t> RepoID;
  int64_t RunID = 0;
};

Result<SavingTask> TaskForSave(const Context& ctx, db::Pool& pool, std::string_view task_key) {
  const auto task = TRY(pool.QueryOptional<SavingTask>(ctx,
                                                       R"(SELECT t.id, t.repo_id,
                                                            COALESCE((SELECT max(r.id) FROM task_runs r
                                                                      WHERE r.task_id = t.id), 0)
                                                          FROM tasks t WHERE t.task_key = $1
                                                          ORDER BY t.id DESC LIMIT 1)",
                                                       task_key));
  if (!task) return DetailErr(404, "task not found");
  return *task;
}

// At most this many files of a mirror are hashed and filed at once.
constexpr size_t kMirrorThreads = 4;

// What each path of the task's artifacts names now.
StringMap<std::string> FiledDigests(const Context& ctx, db::Pool& pool, int64_t task_id) {
  StringMap<std::string> digests;
  const auto rows = pool.Query<std::tuple<std::string, std::string>>(
      ctx, "SELECT logical_path, sha256 FROM artifacts WHERE task_id = $1", task_id);
  if (rows) {
    for (const auto& [path, digest] : *rows) digests.emplace(path, digest);
  }
  return digests;
}

// Files the rest of the task's result folder beside what was just saved, which keeps the bytes it was sent.
// The files have distinct paths, so the order in which they are filed does not matter. A file that is still
// the one last read, and whose artifact still names what it held, would be filed unchanged and is not read.
void MirrorResultFolder(const Context& ctx, const Deps& deps, store::ArtifactRegistry& registry,
                        folders::UnchangedFiles& unchanged, std::string_view task_key,
                        const store::ArtifactWrite& saved) {
  if (task_key.empty() || path::kSlash.Base(task_key) != task_key || path::Base(task_key) != task_key) return;
  const std::string folder = runner::ResultFolder(task_key);
  if (!os::IsDir(folder)) return;
  const std::string sent = store::CleanLogicalPath(saved.LogicalPath);
  std::vector<folders::ListedFile> files = folders::ListResultFolder(folder);
  std::erase_if(files, [&](const folders::ListedFile& file) { return file.LogicalPath == sent; });
  const uint64_t redaction = vault::RedactionGeneration();
  const StringMap<std::string> filed = FiledDigests(ctx, *deps.Pool, saved.TaskID);
  std::erase_if(files, [&](const folders::ListedFile& file) {
    const std::optional<std::string> digest =
        unchanged.Digest(saved.TaskID, file.LogicalPath, file.Seen, redaction);
    const std::string* now = FindOrNull(filed, file.LogicalPath);
    return digest && now != nullptr && *now == *digest;
  });
  std::atomic<size_t> next = 0;
  const auto file_some = [&] {
    for (size_t at = next++; at < files.size(); at = next++) {
      const folders::ListedFile& listed = files[at];
      folders::UnchangedFiles::Read read{.ReadAt = ctx.Now(), .Redaction = redaction};
      std::optional<std::string> data = folders::ReadListedFile(listed, &read.Stat);
      if (!data) {
        unchanged.Forget(saved.TaskID, listed.LogicalPath);
        continue;
      }
      store::ArtifactWrite write =
          folders::ToWrite(folders::ToArtifactFile(listed, std::move(*data)), saved.TaskID, saved.RepoID);
      write.RunID = saved.RunID;
      const Result<store::ArtifactSaved> stored = registry.Save(ctx, write);
      if (!stored) {
        unchanged.Forget(saved.TaskID, listed.LogicalPath);
        deps.Log.Warn("could not file result-folder artifact",
                      {{"task", task_key}, {"path", write.LogicalPath}, {"err", stored.error()}});
        continue;
      }
      read.Digest = stored->Hash;
      unchanged.Remember(saved.TaskID, listed.LogicalPath, std::move(read));
    }
  };
  ThreadGroup filers;
  for (size_t i = 1; i < std::min(kMirrorThreads, files.size()); ++i) {
    logging::Go(filers, deps.Log, "artifact mirror", file_some);
  }
  file_some();
  filers.Join();
}

Reply Save(const Deps& deps, folders::UnchangedFiles& unchanged, const Request& request) {
  db::Pool& pool = *TRY(PoolOf(deps));
  const SaveBody body = TRY(OrDetail(BindJSON<SaveBody>(request, kMaxSaveBody), 400, "invalid body"));
  TRY(OrDetail(artifactpath::Check(body.Path), 400));
  Result<std::string> content = Base64Decode(body.ContentBase64);
  if (!content || std::ssize(*content) > folders::kMaxFolderFileSize) {
    return DetailErr(400, "content_base64 must be base64 of at most 5 MB");
  }
  const std::string task_key = request.PathValue("task_key");
  const SavingTask task = TRY(TaskForSave(request.Ctx, pool, task_key));
  const std::string kind = body.Kind.empty() ? folders::KindForPath(body.Path) : body.Kind;
  if (kind == store::kKindFinalMessage || !store::IsKind(kind)) {
    return DetailErr(400, "an agent cannot file a {} artifact", Quoted(kind));
  }
  store::FSBlobStore blobs = store::FSBlobStore::Current();
  store::ArtifactRegistry registry(pool, blobs);
  store::ArtifactWrite write{.TaskID = task.ID,
                             .RepoID = task.RepoID,
                             .LogicalPath = body.Path,
                             .Kind = kind,
                             .Title = body.Title,
                             .Primary = body.Primary,
                             .Data = std::move(*content),
                             .RunID = task.RunID};
  const store::ArtifactSaved saved = TRY(OrDetail(registry.Save(request.Ctx, write), 400));
  write.Data.clear();
  MirrorResultFolder(request.Ctx, deps, registry, unchanged, task_key, write);
  return WriteJSON(200, {{"artifact_id", saved.ArtifactID}, {"created", saved.Created}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/artifacts/{id}", Access::kOpen, std::bind_front(ByID, deps));
  router.Handle("GET /internal/tasks/{task_key}/artifacts", Access::kOpen, std::bind_front(List, deps));
  router.Handle("GET /internal/tasks/{task_key}/artifacts/{id}", Access::kOpen, std::bind_front(Get, deps));
  router.Handle("GET /internal/tasks/{task_key}/artifacts/{id}/content", Access::kOpen,
                std::bind_front(Content, deps));
  // Shared by the saves of every task, and kept for as long as the routes are.
  auto unchanged = std::make_shared<folders::UnchangedFiles>();
  router.Handle("POST /internal/tasks/{task_key}/artifacts/save", Access::kOpen,
                [deps, unchanged](const Request& request) { return Save(deps, *unchanged, request); });
}

}  // namespace qv::api::artifacts
