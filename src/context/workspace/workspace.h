#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "context/reporefs/repo_row.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The directories outside its worktree in which a task may also write: the local repositories and plain
// folders that its repository names as dependencies.
namespace qv::workspace {

struct Grant {
  std::string Name;  // The repository's, or the folder's last element.
  std::string Path;
  int64_t RepoID = 0;  // 0 for a plain folder, which has no Provider or Branch either.
  std::string Provider;
  bool IsGitRepo = false;
  std::string Branch;

  // The lock that keeps other tasks out. For a repository it is the one that its own tasks take.
  std::string LockKey() const;
};

struct Result {
  std::vector<Grant> Grants;         // At most 8.
  std::vector<std::string> Skipped;  // A reason for each entry that was not granted.
  int64_t Truncated = 0;             // The grants beyond those 8.

  bool Empty() const { return Grants.empty() && Skipped.empty(); }
  std::vector<std::string> Dirs() const;
  std::vector<std::string> Names() const;
  // The registered repositories among the grants.
  std::set<int64_t> RepoIDs() const;
  // Distinct, in byte order.
  std::vector<std::string> LockKeys() const;
};

// Never fails: a database problem is logged and gives less, and a null `db` nothing. `worktree` may be empty.
Result Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t repo_id,
               std::string_view worktree);

// Resolve in two steps. Read makes its queries, which need no worktree, so that a run can make them before
// its worktree is there; the Resolve that takes the rows logs what failed in them.
struct Rows {
  struct OwnRepo {
    std::vector<int64_t> DependentIDs;
    std::vector<std::string> DependentDirs;
    std::string Provider;
    std::string GiteaURL;
    std::string Name;
  };

  int64_t RepoID = 0;
  std::optional<qv::Result<OwnRepo>> Own;  // Unset without a database or a repository.
  qv::Result<std::vector<reporefs::RepoRow>> Dependencies = std::vector<reporefs::RepoRow>();
  // Read only when the repository names folders.
  std::optional<qv::Result<std::vector<reporefs::RepoRow>>> LocalRepos;
};

Rows Read(const Context& ctx, db::Execer* db, int64_t repo_id);
Result Resolve(const Rows& rows, const logging::Logger& log, std::string_view worktree);

// The prompt block; "" without grants.
std::string Render(std::span<const Grant> grants, bool may_commit);

}  // namespace qv::workspace
