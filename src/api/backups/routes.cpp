/*
 * Serves the dashboard's routes over the backup folder. JSON bodies are bound into small structs,
 * the backup library does the work, and each handler turns a failure into a status code with a
 * detail text. Creating and staging run through UntilStop, since both may derive a key. An upload
 * is written under a temporary name, checked, and only then given its final name under a lock.
 * Handlers that take an archive's name from the client pass it through backup::Resolve before they
 * touch a file.
 */
#include "api/backups/routes.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/create.h"
#include "backup/folders.h"
#include "backup/stage.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/db/outage_watch.h"
#include "platform/httpapi/files.h"

namespace qv::api::backups {
namespace {

constexpr size_t kMaxBodyBytes = 64 << 10;
// The shift is done in size_t because 16 << 30 is 17179869184, more than a 32-bit int can hold.
constexpr size_t kMaxUploadBytes = size_t{16} << 30;

struct CreateBody {
  std::string Passphrase;
  bool IncludeResults = false;
  // Optional, so that a field left out can be told from false: Create takes absence as true.
  std::optional<bool> IncludeMemory;
  bool IncludeSkills = false;

  static void Fields(auto& self, auto&& field) {
    field("passphrase", self.Passphrase);
    field("include_results", self.IncludeResults);
    field("include_memory", self.IncludeMemory);
    field("include_skills", self.IncludeSkills);
  }
};

struct StageBody {
  std::string Name;
  std::string Passphrase;
  std::vector<std::string> Parts;
  bool Force = false;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("passphrase", self.Passphrase);
    field("parts", self.Parts);
    field("force", self.Force);
  }
};

template <class T>
Result<T> Body(const Request& request) {
  // One fixed text stands for the binder's own error, so "{oops" is answered with 400 "invalid
  // JSON body".
  return OrDetail(BindJSON<T>(request, kMaxBodyBytes), 400, "invalid JSON body");
}

// Runs `work` on a context that also ends as soon as the worker begins to stop: a key derivation takes
// seconds, which a stop should not wait for.
template <class Work>
auto UntilStop(const Request& request, Work work) {
  // Lives only as long as this call, so `work` must be finished with the context when it returns.
  const CancelScope ctx = request.Ctx.WithCancel();
  // The callback holds a reference to ctx. Being declared after it, this registration is destroyed
  // before it.
  const auto stop = request.Stopping.OnDone([&ctx] { ctx.Cancel(); });
  return work(ctx);
}

// The placeholder takes what did not happen, such as "nothing was staged".
constexpr std::string_view kStopping = "the worker is stopping, so {} — ask again once it is back";

Reply List(const Request&) {
  return WriteJSON(200, json::Object{{"dir", backup::Dir()},
                                     {"backups", backup::List()},
                                     {"staged", backup::Staged()},
                                     {"last_restore", backup::LastReport()},
                                     {"min_passphrase", static_cast<int64_t>(backup::kMinPassphrase)}});
}

Reply Create(const Deps& deps, const Request& request) {
  const CreateBody body = TRY(Body<CreateBody>(request));
  db::OutageWatch outage;
  Result<backup::CreateResult> created = UntilStop(request, [&](const Context& ctx) {
    // The body says what to include and the option what to leave out, so memory is inverted: a
    // missing field gives value_or(true) and WithoutMemory false, while an explicit false gives
    // WithoutMemory true.
    return backup::Create(ctx, {.Passphrase = body.Passphrase,
                                .IncludeResults = body.IncludeResults,
                                .IncludeSkills = body.IncludeSkills,
                                .WithoutMemory = !body.IncludeMemory.value_or(true),
                                .Pool = deps.Pool,
                                .Logger = deps.Log});
  });
  // An archive that was written whole had all it needed from the database, whatever came after.
  if (created) outage.Survived();
  // Asked before the general failure, because a run cancelled by the stop also comes back as an
  // error and would otherwise read as a 422. A backup that was finished despite the stop is still
  // answered with 200.
  if (!created && request.Stopping.Done()) return DetailErr(503, kStopping, "no backup was made");
  if (!created) return DetailErr(422, created.error().Message());
  return WriteJSON(200, *created);
}

// A name that can do no harm in the backup folder.
std::string CleanUploadName(std::string_view given) {
  // Folders in the given name are dropped: "../../evil.zip" becomes "evil.zip".
  const std::string base = path::kSlash.Base(path::ToSlash(std::string(Trim(given))));
  std::string cleaned;
  bool in_run = false;
  for (const char c : base) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (kept) cleaned += c;
    // A run of other characters becomes a single dash, so "my backup (1).zip" turns into
    // "my-backup-1-.zip". The bytes of a non-ASCII letter are such a run too.
    if (!kept && !in_run) cleaned += '-';
    in_run = !kept;
  }
  // ".zip" is left as "zip" here and then fails the suffix check in Upload, so a name with nothing
  // before its suffix is refused.
  return std::string(TrimLeft(cleaned, ".-"));
}

Status CopyBody(const Request& request, os::File& file) {
  TRY(httpapi::StreamBody(request, kMaxUploadBytes,
                          [&file](std::string_view piece) { return file.Write(piece); }));
  // The result of closing counts as part of the copy, since a delayed write error may show only
  // then. It also has the file closed before Upload opens it again by path.
  return file.Close();
}

// Only uploads make names of this kind, and two of one name in one second must not replace each other.
Status Keep(const std::string& temp_path, const std::string& final_path) {
  // Shared by all uploads: the look and the rename must be one step, or two of them could both
  // find the name free and the later rename would replace the earlier file.
  static std::mutex keeping;
  const std::scoped_lock lock(keeping);
  // Lstat looks at the entry itself, so even a link that leads nowhere counts as a taken name.
  if (os::Lstat(final_path))
    return Errorf("a backup named {} already exists", Quoted(path::Base(final_path)));
  return os::Rename(temp_path, final_path);
}

Reply Upload(const Request& request) {
  const std::string name = CleanUploadName(request.Query("name"));
  // Checked before anything is written or the body is read. Case matters: "x.ZIP" is refused.
  if (!name.ends_with(".zip") && !name.ends_with(".tar.gz")) {
    return DetailErr(400, "upload a Quorvantelisk backup (.zip, or a legacy .tar.gz)");
  }
  const std::string dir = backup::Dir();
  if (Status made = os::MkdirAll(dir, os::kPrivateDir); !made) return DetailErr(500, made.error().Message());
  // The stamp is taken before the body arrives, so it tells when the upload began. It has whole
  // seconds, which is why Keep must look for a name already taken.
  const std::string final_name =
      fmt::format("uploaded-{}-{}", FormatTime(Clock::System().Now(), "%Y%m%d-%H%M%S"), name);

  // Made in the backup folder itself, so that the later rename stays within one folder and needs
  // no copying.
  Result<os::File> temp = os::CreateTemp(dir, ".upload-*");
  if (!temp) return DetailErr(500, temp.error().Message());
  const std::string temp_path = temp->Path();
  // Covers every early return below, so a refused upload leaves no temporary file behind.
  ScopeExit remove([&] { os::Remove(temp_path).Ignore(); });
  // Streamed to disk: an archive is never held in memory.
  // One over the limit too: the operator reads why the upload failed in the words of its other failures.
  if (Status copied = CopyBody(request, *temp); !copied) {
    return DetailErr(400, "upload failed: " + copied.error().Message());
  }
  // Opening and verifying come before Keep, so that a file which fails either check is never
  // listed under a final name.
  Result<backup::Archive> archive = backup::Open(temp_path);
  if (!archive) return DetailErr(422, archive.error().Message());
  if (Status sound = archive->VerifyIntegrity(); !sound) return DetailErr(422, sound.error().Message());
  if (Status kept = Keep(temp_path, path::Join(dir, final_name)); !kept) {
    return DetailErr(500, kept.error().Message());
  }
  // The file has moved to its final name, so there is no temporary one to remove.
  remove.Dismiss();
  // The archive was opened under the temporary path, which is gone by now. The reply carries an
  // empty path and the final name, by which the client can ask for it.
  archive->Path.clear();
  archive->Name = final_name;
  return WriteJSON(200, *archive);
}

Reply StageRestore(const Deps& deps, const Request& request) {
  const StageBody body = TRY(Body<StageBody>(request));
  Result<std::string> path = backup::Resolve(body.Name);
  if (!path) return DetailErr(404, path.error().Message());
  Result<backup::StageInfo> staged = UntilStop(request, [&](const Context& ctx) {
    return backup::Stage(
        ctx, *path,
        {.Passphrase = body.Passphrase, .Parts = body.Parts, .Force = body.Force, .Logger = deps.Log});
  });
  // As in Create, the stop is asked about first, since it shows up as a failed staging.
  if (!staged && request.Stopping.Done()) return DetailErr(503, kStopping, "nothing was staged");
  // Only a wrong passphrase gets 403, which lets a client tell it from an archive that cannot be
  // staged.
  if (!staged) return DetailErr(staged.Is(backup::kErrWrongPassphrase) ? 403 : 422, staged.error().Message());
  return WriteJSON(
      200, json::Object{{"staged", *staged},
                        {"next", "restart the worker — it applies the restore before opening its database"}});
}

Reply CancelStaged(const Request& request) {
  if (Status cancelled = backup::CancelStaged(request.Ctx); !cancelled) {
    return DetailErr(500, cancelled.error().Message());
  }
  return WriteJSON(200, json::Object{{"cancelled", true}});
}

Reply DismissReport(const Request&) {
  if (Status dismissed = backup::DismissLastReport(); !dismissed)
    return DetailErr(500, dismissed.error().Message());
  return WriteJSON(200, json::Object{{"dismissed", true}});
}

Reply Download(const Request& request) {
  Result<std::string> path = backup::Resolve(request.PathValue("name"));
  if (!path) return DetailErr(404, path.error().Message());
  httpx::Headers headers;
  headers.Set("Content-Type", "application/octet-stream");
  // Offers the bare file name, without a subfolder: "safety/a.zip" is saved as "a.zip".
  headers.Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", path::Base(*path)));
  return httpapi::ServeFile(request, *path, std::move(headers));
}

Reply Delete(const Request& request) {
  Result<std::string> path = backup::Resolve(request.PathValue("name"));
  if (!path) return DetailErr(404, path.error().Message());
  if (Status removed = os::Remove(*path); !removed) return DetailErr(500, removed.error().Message());
  return WriteJSON(200, json::Object{{"deleted", true}});
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/backups", Access::kOpen, List);
  // bind_front keeps a copy of deps in the handler, so the reference given to Register need not
  // outlive this call.
  router.Handle("POST /internal/backups", Access::kToken, std::bind_front(Create, deps));
  router.Handle("POST /internal/backups/upload", Access::kToken, Upload);
  router.Handle("POST /internal/backups/stage", Access::kToken, std::bind_front(StageRestore, deps));
  router.Handle("DELETE /internal/backups/staged", Access::kToken, CancelStaged);
  router.Handle("DELETE /internal/backups/last-restore", Access::kToken, DismissReport);
  // The trailing dots let a name contain slashes, as in "safety/a.zip". The "file/" prefix keeps
  // archive names apart from fixed routes such as "staged".
  router.Handle("GET /internal/backups/file/{name...}", Access::kToken, Download);
  router.Handle("DELETE /internal/backups/file/{name...}", Access::kToken, Delete);
}

}  // namespace qv::api::backups
