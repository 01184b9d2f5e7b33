#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/proc/proc.h"

// Commands that outlive the worker, since they may restart it. The process, its log and the exit marker that
// it leaves there are a run's whole record.
namespace qv::deploy {

inline constexpr std::string_view kActionDeploy = "deploy";
inline constexpr std::string_view kActionBuild = "build";
inline constexpr std::string_view kActionMigrate = "migrate";

// A line of this and the exit code ends a run's output.
inline constexpr std::string_view kExitMarker = "__quorvantelisk_deploy_exit=";

// One of the three actions; anything else means kActionDeploy.
std::string_view NormalizeAction(std::string_view action);
// "dev", or "prod" for anything else.
std::string_view NormalizeEnv(std::string_view env);

struct Target {
  int64_t RepoID = 0;  // 0 for the system itself.
  std::string Name;
  std::string Cmd;  // May hold secrets: show DisplayCmd.
  bool OnSuccess = false;
  std::string Dir;
  bool DirExists = false;
  std::string Action;   // Empty when Cmd is the repository's own.
  std::string LogFile;  // Empty means a name made of Name and Action.

  // The command as logs, events and answers may show it.
  std::string DisplayCmd() const;
  // Why it cannot run; "" when it can.
  std::string Blocker() const;
  // The shell, with the command wrapped so that it prints the exit marker.
  proc::Argv DetachedArgv() const;
  std::string LogPath(std::string_view log_dir) const;
};

// `name` without what would split it into folders or words.
std::string SafeLogName(std::string_view name);

// The system's own checkout, with the installation's script for the action.
Target DefaultTargetFor(std::string_view env, std::string_view action);

// A repository's target, which runs the repository's own command whatever the action; without one it cannot
// run. An id of 0 or below gives the default target. Any other fails with a null `db`, and with
// db::kErrNoRows when there is no such repository.
Result<Target> LoadWithAction(const Context& ctx, db::Execer* db, int64_t repo_id, std::string_view env,
                              std::string_view action);
inline Result<Target> Load(const Context& ctx, db::Execer* db, int64_t repo_id) {
  return LoadWithAction(ctx, db, repo_id, "prod", kActionDeploy);
}

struct Started {
  proc::Pid PID = 0;
  std::string LogPath;
  int64_t Offset = 0;  // Where this run's output begins.
};

// Fails with the Blocker's text for a target that cannot run.
Result<Started> RunDetached(std::string_view log_dir, const Target& target);

// The exit code, if the line is an exit marker.
std::optional<int64_t> ParseExitLine(std::string_view line);

struct Followed {
  int64_t Offset = 0;
  std::optional<int64_t> ExitCode;  // Absent when no marker was read.
};

// Hands over the log's lines, unredacted and without their ends, until the exit marker, the end of the
// context, or shortly after the process has gone. Any number of followers may start at any time.
Followed Follow(const Context& ctx, std::string_view log_path, int64_t offset, proc::Pid pid,
                const std::function<void(std::string_view line)>& on_line);

}  // namespace qv::deploy
