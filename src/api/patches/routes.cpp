#include "api/patches/routes.h"

#include <functional>
#include <optional>
#include <string>

#include "gates/patches/patches.h"
#include "gitops/names.h"
#include "gitops/provider.h"
#include "os/fs.h"

namespace qv::api::patches {
namespace {

using qv::patches::PatchSet;

struct TaskRepo {
  std::string Name;
  std::string Provider;
  std::string GiteaURL;
  std::string DefaultBranch;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("provider", self.Provider);
    field("gitea_url", self.GiteaURL);
    field("default_branch", self.DefaultBranch);
  }
};

// Missing rows and failed reads leave every value empty.
TaskRepo ReadTaskRepo(const Context& ctx, const Deps& deps, std::string_view task_key) {
  if (deps.Pool == nullptr) return {};
  return deps.Pool
      ->QueryOptional<TaskRepo>(ctx, R"(
        SELECT r.name, COALESCE(r.provider, '') AS provider, COALESCE(r.gitea_url, '') AS gitea_url,
               COALESCE(r.default_branch, 'main') AS default_branch
        FROM tasks t JOIN repos r ON r.id = t.repo_id
        WHERE t.task_key = $1
        ORDER BY t.id DESC LIMIT 1)",
                                std::string(task_key))
      .value_or(std::nullopt)
      .value_or(TaskRepo{});
}

Reply List(const Request& request) {
  return WriteJSON(200, qv::patches::ListPatches(request.PathValue("task_key")));
}

Reply Generate(const Deps& deps, const Request& request) {
  const std::string key = request.PathValue("task_key");
  TaskRepo repo = ReadTaskRepo(request.Ctx, deps, key);
  if (repo.DefaultBranch.empty()) repo.DefaultBranch = "main";
  const std::string branch = gitops::BranchName(key);
  std::string folder;
  if (gitops::IsLocalProvider(repo.Provider)) {
    Result<std::string> root = gitops::ResolveLocalRoot(repo.GiteaURL);
    if (!root) {
      return WriteJSON(200, PatchSet{.OK = false,
                                     .TaskKey = key,
                                     .BaseBranch = repo.DefaultBranch,
                                     .BranchName = branch,
                                     .Error = root.error().Message()});
    }
    folder = *root;
  }
  return WriteJSON(
      200, qv::patches::GeneratePatches(request.Ctx, key, repo.Name, repo.DefaultBranch, branch, folder));
}

Reply Download(const Request& request) {
  const std::string path =
      qv::patches::GetPatchPath(request.PathValue("task_key"), request.PathValue("filename"));
  if (path.empty()) return httpapi::PlainError(404, "not found");
  Result<std::string> bytes = os::ReadFile(path);
  if (!bytes) return httpapi::PlainError(500, "read failed");
  return httpapi::WriteBytes(200, "text/plain; charset=utf-8", *std::move(bytes));
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  // Patches carry the repository's code, so each route asks for the internal token.
  router.Handle("GET /internal/tasks/{task_key}/patches", Access::kLiveToken, List);
  router.Handle("POST /internal/tasks/{task_key}/patches/generate", Access::kLiveToken,
                std::bind_front(Generate, deps));
  router.Handle("GET /internal/tasks/{task_key}/patches/file/{filename}", Access::kLiveToken, Download);
}

}  // namespace qv::api::patches
