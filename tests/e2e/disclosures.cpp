/*
 * Collects text from routes, files, git repositories and database tables into one map keyed by
 * place, and searches that map for a needle. The Add functions fill a map that the caller owns, so
 * several sources can be gathered before one search. Files and repositories append to an entry
 * that is already there, while a table's entry is replaced.
 */
#include "e2e/disclosures.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/routes.h"
#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/db/db.h"
#include "platform/proc/proc.h"

namespace qv::test {
namespace {

// The pattern's path with `values` for the placeholders that they name, and 1 for any other.
std::string TargetOf(std::string_view pattern, const std::map<std::string_view, std::string>& values) {
  // "/a/{task_key}/b/{run_id}" with only task_key set to HIT-1 becomes "/a/HIT-1/b/1": each round
  // copies the text before a brace, puts in the value and goes on after the closing brace.
  std::string target;
  for (;;) {
    const auto [before, rest, found] = Cut(pattern, "{");
    target += before;
    if (!found) return target;
    const auto [name, after, closed] = Cut(rest, "}");
    target += values.contains(name) ? values.at(name) : "1";
    pattern = after;
  }
}

}  // namespace

std::vector<std::string> RouteTargets(db::Pool& pool, const std::vector<httpapi::Access>& levels,
                                      const std::vector<std::map<std::string_view, std::string>>& values) {
  // The router is built only to list its routes; no request passes through it.
  const httpapi::Router router = app::NewRouter({.Pool = &pool, .ConsumerRunning = [] { return true; }});
  std::vector<std::string> targets;
  for (const httpapi::Router::Route& route : router.Routes()) {
    const auto pattern = CutPrefix(route.Pattern.Text(), "GET ");
    if (!pattern || std::ranges::count(levels, route.Access) == 0) continue;
    // A route without placeholders gives the same target for each set, which the final
    // SortedUnique reduces to one. With no sets at all, even such a route gives no target.
    for (const auto& set : values) targets.push_back(TargetOf(*pattern, set));
  }
  return SortedUnique(std::move(targets));
}

void AddFiles(Disclosures& found, std::string_view label, std::string_view root,
              const std::function<bool(std::string_view relative)>& skip) {
  Must(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (skip && skip(entry.Relative)) return os::WalkStep::kSkipDir;
    // Appending matters when two roots share a label: the same relative path below both then keeps
    // both texts.
    if (os::IsFile(entry.Path))
      found[fmt::format("{} {}", label, entry.Relative)] += TRY(os::ReadFile(entry.Path));
    return os::WalkStep::kContinue;
  }));
}

void AddRepositories(Disclosures& found, std::string_view label, std::string_view root) {
  // The commits that a repository's refs, reflogs and worktrees' HEADs reach, and every object of its store,
  // reached or not, as a clone or `git show` would find it; none for a plain folder.
  const auto add = [&](const std::string& folder, std::string_view relative) -> Result<bool> {
    const bool git_dir = os::IsFile(path::Join(folder, "HEAD")) && os::IsDir(path::Join(folder, "objects"));
    // In a linked worktree .git is a file and not a folder, so its mere existence counts.
    if (!git_dir && !os::Exists(path::Join(folder, ".git"))) return false;
    for (const proc::Argv& asked : {proc::Argv{"log", "--all", "--reflog", "-p", "--format=%H%n%B"},
                                    proc::Argv{"cat-file", "--batch-all-objects", "--batch"}}) {
      proc::Argv argv{"git", "-C", folder};
      argv.insert(argv.end(), asked.begin(), asked.end());
      const proc::Output listed =
          TRY(proc::Run(Context::Background(), argv,
                        {.Env = proc::Env({{"PATH", os::Getenv("PATH")}, {"GIT_CONFIG_NOSYSTEM", "1"}})}));
      // A failing git is reported without ending the walk, and what it printed is still added.
      EXPECT_EQ(listed.ExitCode, 0) << folder << ": " << listed.Stderr;
      found[fmt::format("{} {}", label, relative)] += listed.Stdout;
    }
    return git_dir;
  };
  Must(add(std::string(root), ""));
  Must(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (!os::IsDir(entry.Path)) return os::WalkStep::kContinue;
    // What lies inside a git folder is its own, and a checkout's files are searched as files.
    return TRY(add(entry.Path, entry.Relative)) ? os::WalkStep::kSkipDir : os::WalkStep::kContinue;
  }));
}

void AddTables(Disclosures& found, const Database& db) {
  for (const auto& table :
       db.All<std::string>("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")) {
    // Casting the whole row takes in every column without naming any. string_agg gives NULL for a
    // table without rows, which COALESCE turns into an empty entry.
    found["table " + table] = db.Get<std::string>(fmt::format(
        "SELECT COALESCE(string_agg(stored::text, ' '), '') FROM {} stored", db::QuoteIdentifier(table)));
  }
}

std::vector<std::string> Sightings(const Disclosures& found, std::string_view needle) {
  std::vector<std::string> sightings;
  for (const auto& [place, text] : found) {
    const size_t at = text.find(needle);
    if (at == std::string::npos) continue;
    // The subtraction cannot wrap below zero: a hit at 50 starts the excerpt at 0, one at 500
    // starts it at 380. Only the first hit in a place is shown.
    const size_t from = at - std::min<size_t>(at, 120);
    sightings.push_back(fmt::format("{}: {}", place, text.substr(from, at - from + needle.size() + 60)));
  }
  return sightings;
}

}  // namespace qv::test
