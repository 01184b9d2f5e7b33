/*
 * Works out which directories besides its own a task may write to. Reading and deciding are
 * separate: one step collects the database rows, the other turns them into grants without a query,
 * though it does look at the file system. Repository dependencies are offered first and configured
 * folders second, and both go through one collector that drops duplicates, refuses what lies
 * inside the task's own directories and enforces the limit. A refused entry is kept with its
 * reason. Directories are compared in a normalised form, which also feeds the lock keys.
 */
#include "context/workspace/workspace.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "context/reporefs/repo_row.h"
#include "context/reporefs/reporefs.h"
#include "gitops/names.h"
#include "gitops/provider.h"
#include "os/fs.h"
#include "os/system.h"

namespace qv::workspace {
namespace {

using reporefs::kSelectRepos;
using reporefs::RepoRow;

constexpr size_t kMaxGrants = 8;

// The form in which directories are compared and locked.
std::string Normalize(std::string_view dir) {
  const std::string slashed = ReplaceAll(Trim(dir), "\\", "/");
  // Blank stays blank. Made absolute, it could turn into the current directory.
  if (slashed.empty()) return {};
  // If no absolute path can be had, the cleaned spelling is used, so a directory still gets a key
  // to compare by.
  const std::string absolute = path::ToSlash(os::Abs(slashed).value_or(path::Clean(slashed)));
  return os::kWindows ? ToLower(absolute) : absolute;
}

// The provider is fixed because both callers pass only repositories already found to be local.
Grant RepoGrant(const RepoRow& repo, std::string dir) {
  return {.Name = repo.Name,
          .Path = std::move(dir),
          .RepoID = repo.ID,
          .Provider = std::string(gitops::kProviderLocal),
          .IsGitRepo = true,
          .Branch = repo.DefaultBranch};
}

// Gathers the grants: each directory once, and none that the task has anyway.
class Taker {
 public:
  // The own directories also count as taken, so an offer of exactly one of them is dropped without
  // a note, while one inside them is reported as skipped. Blank ones are removed first, as they
  // name no directory.
  explicit Taker(std::initializer_list<std::string_view> own_dirs) : own_(Transform(own_dirs, Normalize)) {
    std::erase(own_, "");
    taken_.insert(own_.begin(), own_.end());
  }

  void Offer(Grant grant) {
    const std::string dir = Normalize(grant.Path);
    if (dir.empty() || taken_.contains(dir)) return;
    if (std::ranges::any_of(own_, [&](const std::string& own) { return path::kSlash.IsWithin(own, dir); })) {
      Skip(grant.Name, "inside the task's own working directory");
      return;
    }
    // Recorded before the limit is checked, so a directory past the limit counts once however
    // often it is offered. Ten distinct ones give 8 grants and 2 truncated.
    taken_.insert(dir);
    if (result_.Grants.size() == kMaxGrants) {
      ++result_.Truncated;
    } else {
      result_.Grants.push_back(std::move(grant));
    }
  }

  void Skip(std::string_view entry, std::string_view reason) {
    result_.Skipped.push_back(fmt::format("{}: {}", entry, reason));
  }

  // Moves the result out, so it can be called only on a collector that is given up.
  Result Finish() && { return std::move(result_); }

 private:
  std::vector<std::string> own_;
  StringSet taken_;
  Result result_;
};

// The first reason that applies is the one reported: an inactive remote repository is called
// inactive.
void OfferRepo(Taker& taker, const RepoRow& repo) {
  if (!repo.Active) {
    taker.Skip(repo.Name, "repository is inactive");
  } else if (!gitops::IsLocalProvider(repo.Provider)) {
    taker.Skip(repo.Name,
               "remote repository — its on-host checkout is the shared reference tree, "
               "which is reset from the remote, so it cannot be a writable dependency "
               "(register it as a Local repository to grant it)");
  } else if (std::string dir = repo.Path(); dir.empty()) {
    taker.Skip(repo.Name, "not checked out on this host");
  } else {
    taker.Offer(RepoGrant(repo, std::move(dir)));
  }
}

// The repositories that the own one depends on, itself left out.
std::vector<int64_t> DependencyIDs(const Rows& rows) {
  // Needs an own row that was read successfully. Both callers check that first.
  std::vector<int64_t> ids = (*rows.Own)->DependentIDs;
  std::erase_if(ids, [&](int64_t id) { return id == 0 || id == rows.RepoID; });
  return ids;
}

void OfferRepos(Taker& taker, const std::vector<int64_t>& ids, const std::vector<RepoRow>& repos) {
  // Goes by the configured IDs and not by the rows, because the query promises no order and a
  // missing row would otherwise go unnoticed.
  for (const int64_t id : ids) {
    if (const auto repo = std::ranges::find(repos, id, &RepoRow::ID); repo != repos.end()) {
      OfferRepo(taker, *repo);
    } else {
      taker.Skip(fmt::format("repo #{}", id), "no longer registered");
    }
  }
}

// By normalised root folder; none when they could not be read.
StringMap<RepoRow> ByRoot(const qv::Result<std::vector<RepoRow>>& repos, const logging::Logger& log) {
  StringMap<RepoRow> by_root;
  if (!repos) {
    log.Warn("workspace: local repo lookup failed", {{"err", repos.error()}});
    return by_root;
  }
  for (const RepoRow& repo : *repos) {
    // When two repositories share a root the later row wins, which is the one with the higher ID
    // as the query sorts them. A row whose root cannot be resolved is left out.
    if (const auto root = gitops::ResolveLocalRoot(repo.GiteaURL)) by_root[Normalize(*root)] = repo;
  }
  return by_root;
}

// The root of a registered repository is granted as that repository, so that both take the same lock.
void OfferFolder(Taker& taker, std::string_view entry, const StringMap<RepoRow>& local_repos,
                 int64_t own_id) {
  const auto dir = gitops::ResolveLocalRoot(entry);
  if (!dir) {
    taker.Skip(entry, dir.error().Message());
  } else if (!os::IsDir(*dir)) {
    // Checked before the lookup, so a registered repository whose folder is gone is not granted
    // either.
    taker.Skip(entry, "no such directory on this host");
  } else if (const RepoRow* repo = FindOrNull(local_repos, Normalize(*dir)); repo && repo->ID != own_id) {
    taker.Offer(RepoGrant(*repo, *dir));
  } else {
    // Looks for the mere existence of .git, since in a linked worktree it is a file and not a
    // directory.
    taker.Offer({.Name = path::Base(*dir), .Path = *dir, .IsGitRepo = os::Exists(path::Join(*dir, ".git"))});
  }
}

}  // namespace

// A registered repository is locked by its name, any other folder by its path. For
// /srv/shared/docs the key is "dir:docs#" and 12 hex digits of the hash of the path, which keep
// apart folders that share a last component.
std::string Grant::LockKey() const {
  if (RepoID != 0 && !Name.empty()) return Name;
  const std::string dir = Normalize(Path);
  if (dir.empty()) return {};
  return fmt::format("dir:{}#{}", Cap(path::kSlash.Base(dir), 32), crypto::Sha256Hex(dir).substr(0, 12));
}

std::vector<std::string> Result::Dirs() const { return Transform(Grants, &Grant::Path); }

std::vector<std::string> Result::Names() const { return Transform(Grants, &Grant::Name); }

std::set<int64_t> Result::RepoIDs() const {
  std::set<int64_t> ids;
  for (const Grant& grant : Grants) {
    if (grant.RepoID != 0) ids.insert(grant.RepoID);
  }
  return ids;
}

// Sorted, so that callers who take several locks in this order cannot block each other in a cycle.
// Grants that share a key take it once.
std::vector<std::string> Result::LockKeys() const {
  std::vector<std::string> keys = SortedUnique(Transform(Grants, &Grant::LockKey));
  std::erase(keys, "");
  return keys;
}

Result Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log, int64_t repo_id,
               std::string_view worktree) {
  return Resolve(Read(ctx, db, repo_id), log, worktree);
}

Rows Read(const Context& ctx, db::Execer* db, int64_t repo_id) {
  Rows rows{.RepoID = repo_id};
  // Leaves the own row unset, which the later step takes as nothing to grant, without a warning.
  if (db == nullptr || repo_id == 0) return rows;
  rows.Own = db->QueryOne<Rows::OwnRepo>(ctx, R"(
      SELECT dependent_repo_ids, dependent_dirs, COALESCE(provider, ''), COALESCE(gitea_url, ''), name
      FROM repos WHERE id = $1)",
                                         repo_id);
  if (!*rows.Own) return rows;
  if (const std::vector<int64_t> ids = DependencyIDs(rows); !ids.empty()) {
    rows.Dependencies = db->Query<RepoRow>(ctx, fmt::format("{} WHERE id = ANY($1)", kSelectRepos), ids);
  }
  // The local repositories serve only to recognise configured folders, so without folders the
  // query is spared.
  if (!(*rows.Own)->DependentDirs.empty()) {
    rows.LocalRepos = db->Query<RepoRow>(
        ctx, fmt::format("{} WHERE LOWER(TRIM(provider)) = 'local' AND COALESCE(active, TRUE) ORDER BY id",
                         kSelectRepos));
  }
  return rows;
}

Result Resolve(const Rows& rows, const logging::Logger& log, std::string_view worktree) {
  // Unset means that nothing was looked up. A lookup that failed also grants nothing, but is
  // logged below.
  if (!rows.Own) return {};
  if (!*rows.Own) {
    log.Warn("workspace: could not read dependent workspace",
             {{"repo", rows.RepoID}, {"err", rows.Own->error()}});
    return {};
  }
  const Rows::OwnRepo& own = **rows.Own;
  // Both the worktree and the repository's registered checkout count as the task's own.
  Taker taker({worktree, reporefs::RepoPath(own.Provider, own.GiteaURL, own.Name)});
  // Dependencies come before folders, so they get the places under the limit first, and a
  // directory named in both ways is granted as the repository.
  if (rows.Dependencies) {
    OfferRepos(taker, DependencyIDs(rows), *rows.Dependencies);
  } else {
    // A failed lookup costs only the dependencies. The folders below are still offered.
    log.Warn("workspace: dependent repo lookup failed",
             {{"repo", rows.RepoID}, {"err", rows.Dependencies.error()}});
  }
  if (rows.LocalRepos) {
    const StringMap<RepoRow> local_repos = ByRoot(*rows.LocalRepos, log);
    for (const std::string& entry : own.DependentDirs) {
      if (!IsBlank(entry)) OfferFolder(taker, Trim(entry), local_repos, rows.RepoID);
    }
  }
  return std::move(taker).Finish();
}

}  // namespace qv::workspace
