/*
 * Turns a repository id into a command with its folder, and starts that command as a process of
 * its own. LoadWithAction fills a Target from the database row, or from the system's own scripts
 * when the id is 0 or below. RunDetached asks the target for a blocker before it spawns anything.
 * The blocker goes by the DirExists noted when the target was made, so a folder created later
 * counts only once the target is loaded again.
 */
#include "context/deploy/deploy.h"

#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "context/deploy/shell.h"
#include "context/reporefs/reporefs.h"
#include "os/env.h"
#include "os/fs.h"
#include "vault/redactor.h"

namespace qv::deploy {
namespace {

struct RepoRow {
  std::string Name;
  std::string Provider;
  std::string GiteaURL;
  std::string Cmd;
  bool OnSuccess = false;
};

// The environment variable wins and is not checked. Otherwise the first of the working folder, its
// parent and its grandparent that has a `scripts` folder is taken: from /srv/q/build/bin with
// /srv/q/scripts that is /srv/q.
std::string CheckoutRoot() {
  if (std::string root = Trim(os::Getenv("QUORVANTELISK_ROOT")); !root.empty()) return root;
  if (const auto here = os::Getwd()) {
    for (const std::string& dir : {*here, path::Dir(*here), path::Dir(path::Dir(*here))}) {
      if (os::IsDir(path::Join(dir, "scripts"))) return dir;
    }
  }
  return ".";
}

}  // namespace

std::string_view NormalizeAction(std::string_view action) {
  // The constants are returned, since a view of this local string would dangle.
  const std::string name = TrimLower(action);
  if (name == kActionBuild) return kActionBuild;
  return name == kActionMigrate ? kActionMigrate : kActionDeploy;
}

std::string_view NormalizeEnv(std::string_view env) { return TrimLower(env) == "dev" ? "dev" : "prod"; }

std::string SafeLogName(std::string_view name) {
  return ReplaceEach(name, {{" ", "-"}, {"/", "-"}, {":", "-"}, {"\\", "-"}});
}

std::string Target::DisplayCmd() const { return vault::Redact(Cmd).Text; }

std::string Target::Blocker() const {
  if (Cmd.empty()) {
    return "This repository has no deploy command — set one in the repo form. Here, give the repository a "
           "`deploy_cmd`.";
  }
  if (Dir.empty()) return "No checkout directory could be resolved for this repository.";
  if (DirExists) return {};
  return fmt::format("{} does not exist yet — it appears after the first task runs against this repository.",
                     Dir);
}

proc::Argv Target::DetachedArgv() const { return Wrap(ShellFor(Cmd), Cmd); }

std::string Target::LogPath(std::string_view log_dir) const {
  if (!LogFile.empty()) return path::Join(log_dir, LogFile);
  // "my app" gives deploy-my-app.log for a deploy or an empty action, and
  // deploy-my-app-migrate.log for a migration.
  const std::string suffix = IsOneOf(Action, {"", kActionDeploy}) ? "" : "-" + Action;
  return path::Join(log_dir, fmt::format("deploy-{}{}.log", SafeLogName(Name), suffix));
}

Target DefaultTargetFor(std::string_view env, std::string_view action) {
  const std::string root = CheckoutRoot();
  return {.Name = "Quorvantelisk",
          .Cmd = DefaultCommand(NativeShell(), env, action),
          .Dir = root,
          .DirExists = os::IsDir(root),
          .Action = std::string(NormalizeAction(action))};
}

Result<Target> LoadWithAction(const Context& ctx, db::Execer* db, int64_t repo_id, std::string_view env,
                              std::string_view action) {
  // Comes before the check of `db`, so the default target needs no database.
  if (repo_id <= 0) return DefaultTargetFor(env, action);
  if (db == nullptr) return Error("database unavailable");
  const auto repo = db->QueryOne<RepoRow>(ctx, R"(
      SELECT name, COALESCE(provider, 'gitea'), COALESCE(gitea_url, ''), COALESCE(deploy_cmd, ''),
             COALESCE(deploy_on_success, FALSE)
      FROM repos WHERE id = $1::bigint)",
                                          repo_id);
  // The new message keeps the kind, by which callers tell a missing repository from a failed
  // query.
  if (repo.Is(db::kErrNoRows)) return Errorf("repository {} not found", repo_id).WithKind(db::kErrNoRows);
  if (!repo) return repo.error();

  const std::string dir = reporefs::RepoFolder(repo->Provider, repo->GiteaURL, repo->Name);
  // A command of blanks alone is trimmed to an empty one, which Blocker then refuses. Action stays
  // empty, so the log's name gets no suffix.
  Target target{.RepoID = repo_id,
                .Name = repo->Name,
                .Cmd = std::string(Trim(repo->Cmd)),
                .OnSuccess = repo->OnSuccess,
                .Dir = dir,
                .DirExists = os::IsDir(dir)};
  // The system's own scripts are for its own checkout: in a repository's they would run whatever that
  // repository keeps under the same names, without the operator ever having set a command.
  return target;
}

Result<Started> RunDetached(std::string_view log_dir, const Target& target) {
  if (std::string blocker = target.Blocker(); !blocker.empty()) return Error(std::move(blocker));
  const std::string log_path = target.LogPath(log_dir);
  const proc::Detached run =
      TRY(proc::SpawnDetached(target.DetachedArgv(), target.Dir, log_path, target.DisplayCmd()));
  // An earlier run may have left its exit marker in the same log; a follower that starts at this
  // offset does not take it for this run's.
  return Started{.PID = run.ID, .LogPath = log_path, .Offset = run.LogOffset};
}

}  // namespace qv::deploy
