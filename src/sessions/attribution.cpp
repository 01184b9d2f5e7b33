/*
 * Links session rows to tasks and repositories in place, and merges rows that belong together.
 * EnrichSessions goes from the strongest evidence to the weakest: recorded runs, then task keys,
 * then folders, with each later step filling gaps that the earlier ones left. The steps share
 * `repo_set`, which runs parallel to the rows and marks those whose repository is settled, so rows
 * must not be moved between steps. DedupeSessions works apart from this: it sorts by activity and
 * then merges in two passes.
 */
#include "sessions/attribution.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "os/system.h"
#include "sessions/repo_folders.h"

namespace qv::sessions {
namespace {

// Folders as the attribution compares them: "\" read as "/", and on Windows without regard to case.
std::string Comparable(std::string_view folder) {
  std::string slashed = ReplaceAll(folder, "\\", "/");
  if (os::kWindows) slashed = ToLower(slashed);
  return slashed;
}

// Both arguments must be in compared form, and `root` without a trailing slash. The character
// after the root has to be "/", so "/src/application" is not below "/src/app". An empty root
// matches nothing.
bool AtOrBelow(std::string_view folder, std::string_view root) {
  return !root.empty() &&
         (folder == root || (folder.starts_with(root) && folder.substr(root.size()).starts_with('/')));
}

// Expects forward slashes and ignores trailing ones: "/a/b/" gives "b".
std::string LastElement(std::string_view folder) {
  const std::string_view trimmed = TrimRight(folder, "/");
  const size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

bool IsAskAgentFolder(std::string_view folder) {
  const std::string last = LastElement(ReplaceAll(folder, "\\", "/"));
  return last.starts_with("assistant-") || last.starts_with("agent-assistant-");
}

// Root keeps the registered spelling because ByFolder may write it to "cwd"; Key serves only for
// comparing.
struct RepoRoot {
  std::string Root;
  std::string Key;  // Root as compared.
  int64_t ID = 0;
  std::string Name;
};

using TaskHit = std::tuple<std::string, int64_t, std::string, std::string, std::optional<int64_t>,
                           std::optional<std::string>>;

// Runs of each session, the newest run of a session deciding its task.
void BySessionID(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                 const std::vector<std::string>& ids, StringMap<size_t>& by_id, Rows& rows,
                 std::vector<bool>& repo_set) {
  // DISTINCT ON keeps the first line of each session, which the descending run id makes the newest
  // run. The LEFT JOIN keeps tasks without a repository, whose last two columns are then null.
  constexpr std::string_view kRuns = R"(
      SELECT DISTINCT ON (r.session_id) r.session_id, t.id::bigint, t.task_key, t.status, t.repo_id::bigint, p.name
      FROM task_runs r JOIN tasks t ON t.id = r.task_id LEFT JOIN repos p ON p.id = t.repo_id
      WHERE r.session_id = ANY($1) ORDER BY r.session_id, r.id DESC)";
  const Result<std::vector<TaskHit>> hits = pool.Query<TaskHit>(ctx, kRuns, ids);
  if (!hits) {
    log.Debug("claude_sessions: task attribution failed", {{"err", hits.error().Message()}});
    return;
  }
  for (const auto& [session, task_id, key, status, repo_id, repo_name] : *hits) {
    const auto found = by_id.find(session);
    if (found == by_id.end()) continue;
    Row& row = rows[found->second];
    row.Set("task_id", task_id);
    row.Set("task_key", key);
    row.Set("task_status", status);
    // A null is written too, replacing a repository that the row brought along.
    row.Set("repo_id", repo_id ? json::Value(*repo_id) : json::Value());
    row.Set("repo_name", repo_name ? json::Value(*repo_name) : json::Value());
    row.Set("origin", "quorvantelisk");
    // Set even when the task has no repository, so that ByFolder does not guess one from the
    // folder.
    repo_set[found->second] = true;
  }
}

std::vector<RepoRoot> RepoRoots(const Context& ctx, db::Pool& pool, const logging::Logger& log) {
  const Result<std::vector<RepoFolder>> folders = RepoFolders(ctx, pool);
  if (!folders) {
    log.Debug("claude_sessions: repo lookup failed", {{"err", folders.error().Message()}});
    // With no roots, ByFolder can still decide the origins.
    return {};
  }
  std::vector<RepoRoot> roots;
  // The order is kept because ByFolder takes the first root that matches: a repository nested in
  // another wins only when it comes first.
  for (const RepoFolder& folder : *folders) {
    roots.push_back(
        {.Root = folder.Folder, .Key = Comparable(folder.Folder), .ID = folder.ID, .Name = folder.Name});
  }
  return roots;
}

void ByTaskKey(const Context& ctx, db::Pool& pool, const logging::Logger& log, const EnrichDirs& dirs,
               Rows& rows, std::vector<bool>& repo_set) {
  StringMap<std::vector<size_t>> by_key;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    if (row.Has("task_id")) continue;
    // A key already in the row goes before one derived from its folder. A derived key is stored at
    // once and stays even when no task turns out to have it.
    std::string key = row["task_key"].IsString() ? row["task_key"].String() : std::string();
    if (key.empty()) {
      key = TaskKeyFromPath(row["cwd"].String(), dirs.Worktree);
      if (key.empty()) continue;
      row.Set("task_key", key);
    }
    // Several sessions can share a key, so one query serves all their rows.
    by_key[key].push_back(i);
  }
  if (by_key.empty()) return;

  // The key is selected twice to fit TaskHit, whose first column is the lookup key. Of several
  // tasks with one key, the highest id decides.
  constexpr std::string_view kTasks = R"(
      SELECT DISTINCT ON (t.task_key) t.task_key, t.id::bigint, t.task_key, t.status, t.repo_id::bigint, p.name
      FROM tasks t LEFT JOIN repos p ON p.id = t.repo_id
      WHERE t.task_key = ANY($1) ORDER BY t.task_key, t.id DESC)";
  std::vector<std::string> keys;
  for (const auto& [key, indices] : by_key) keys.push_back(key);
  const Result<std::vector<TaskHit>> hits = pool.Query<TaskHit>(ctx, kTasks, keys);
  if (!hits) {
    log.Debug("claude_sessions: derived-key attribution failed", {{"err", hits.error().Message()}});
    return;
  }
  for (const auto& [key, task_id, task_key, status, repo_id, repo_name] : *hits) {
    const auto found = by_key.find(key);
    if (found == by_key.end()) continue;
    for (const size_t i : found->second) {
      Row& row = rows[i];
      row.Set("task_id", task_id);
      row.Set("task_status", status);
      row.Set("origin", "quorvantelisk");
      // Unlike in BySessionID, a task without a repository leaves the flag clear, and the folder
      // may still supply one.
      if (!repo_set[i] && repo_id) {
        row.Set("repo_id", *repo_id);
        row.Set("repo_name", repo_name ? json::Value(*repo_name) : json::Value());
        repo_set[i] = true;
      }
    }
  }
}

void ByFolder(const EnrichDirs& dirs, const std::vector<RepoRoot>& roots, Rows& rows,
              std::vector<bool>& repo_set) {
  // Made absolute so that a relative root can match the absolute folders of sessions.
  const std::string root_folder = Comparable(os::Abs(dirs.Root).value_or(dirs.Root));
  for (size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    std::string folder = row["cwd"].String();
    if (folder.empty()) {
      const std::string key = row["task_key"].IsString() ? row["task_key"].String() : std::string();
      const std::string tree =
          key.empty() || dirs.Worktree.empty() ? std::string() : path::Join(dirs.Worktree, key);
      // The working tree is used only if it exists on disk; otherwise the root of the repository
      // found by the earlier steps stands in. The folder chosen is also the one matched below.
      if (!tree.empty() && os::IsDir(tree)) {
        folder = tree;
      } else if (const auto id = row["repo_id"].AsInt()) {
        const auto root =
            std::find_if(roots.begin(), roots.end(), [&](const RepoRoot& r) { return r.ID == *id; });
        if (root != roots.end()) folder = root->Root;
      }
      if (!folder.empty()) row.Set("cwd", folder);
    }
    const std::string compared = Comparable(folder);
    if (!repo_set[i]) {
      for (const RepoRoot& root : roots) {
        if (!AtOrBelow(compared, root.Key)) continue;
        row.Set("repo_id", root.ID);
        row.Set("repo_name", root.Name);
        repo_set[i] = true;
        break;
      }
    }
    if (row["origin"].String() != "unknown") continue;
    // Tested first, so that such a folder inside a repository is still "assistant" and not
    // "console".
    if (IsAskAgentFolder(folder)) {
      row.Set("origin", "assistant");
    } else if (row["repo_id"].IsNumber() || AtOrBelow(compared, root_folder)) {
      row.Set("origin", "console");
    } else {
      row.Set("origin", "external");
    }
  }
}

// A row without a numeric activity counts as 0 and sorts behind those with a positive one.
double SessionFloat(const json::Value& value) { return value.IsNumber() ? value.Double() : 0; }

bool IsBlankValue(const json::Object& row, std::string_view key) {
  const json::Value* value = row.Find(key);
  if (value == nullptr || value->IsNull()) return true;
  return value->IsString() && value->String().empty();
}

// Without a valid candidate time the current value stays; a valid candidate also replaces a
// current value that is missing or unreadable.
bool Earlier(const json::Value& candidate, const json::Value& current) {
  const Result<Time> absorbed = ParseRFC3339(candidate.String());
  if (!candidate.IsString() || !absorbed) return false;
  const Result<Time> kept = ParseRFC3339(current.String());
  return !current.IsString() || !kept || *absorbed < *kept;
}

// A row that has not been merged has no count and stands for one session. Merged rows carry their
// total, so absorbing a third session gives 2 + 1 = 3.
int64_t Count(const Row& row) {
  const auto count = row["session_count"].AsInt();
  return count && *count >= 1 ? *count : 1;
}

int64_t Size(const json::Value& value) { return value.IsNumber() ? value.Int() : 0; }

// `kept` is the newer row, so its values win and `absorbed` only fills blanks. Fields not named
// here, such as "status", stay as the newer row has them.
void Merge(Row& kept, const Row& absorbed) {
  kept.Set("size_bytes", Size(kept["size_bytes"]) + Size(absorbed["size_bytes"]));
  if (Earlier(absorbed["started_at"], kept["started_at"])) kept.Set("started_at", absorbed["started_at"]);
  for (std::string_view key : {"cwd", "label", "git_branch", "version", "entrypoint", "model", "task_id",
                               "task_key", "task_status", "repo_id", "repo_name"}) {
    if (IsBlankValue(kept, key) && !IsBlankValue(absorbed, key)) kept.Set(key, absorbed[key]);
  }
  // Handled apart from the list above because "unknown" also counts as blank here.
  const json::Value& origin = kept["origin"];
  const json::Value& other = absorbed["origin"];
  if ((!origin.IsString() || origin.String().empty() || origin.String() == "unknown") && other.IsString() &&
      !other.String().empty() && other.String() != "unknown") {
    kept.Set("origin", other);
  }
  kept.Set("session_count", Count(kept) + Count(absorbed));
}

// The first row with a given value absorbs the later ones, so the input must be sorted newest
// first. Rows whose value is missing, empty or not a string are never merged with each other.
Rows DedupeBy(Rows rows, std::string_view key) {
  Rows kept;
  // Holds positions in `kept` rather than pointers, which growth of the vector would invalidate.
  StringMap<size_t> seen;
  for (Row& row : rows) {
    const json::Value& value = row[key];
    if (value.IsString() && !value.String().empty()) {
      if (const auto found = seen.find(value.String()); found != seen.end()) {
        Merge(kept[found->second], row);
        continue;
      }
      // `value` refers into `row`, so its text has to be stored before the row is moved.
      seen.emplace(value.String(), kept.size());
    }
    kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace

// Tries the first element below the working trees, then the names of skill runs.
// "C:\trees\AB-5.task\src" under "C:/trees/" leaves "AB-5.task/src" and gives "AB-5".
std::string TaskKeyFromPath(std::string_view cwd, std::string_view worktree) {
  const std::string folder = ReplaceAll(cwd, "\\", "/");
  if (folder.empty()) return {};
  const std::string tree(TrimRight(ReplaceAll(worktree, "\\", "/"), "/"));
  // The comparison may ignore case, but the key is cut from `folder` to keep its letters as
  // written. The size check rules out the root itself, which has no element after it.
  if (!tree.empty() && AtOrBelow(Comparable(folder), Comparable(tree)) && folder.size() > tree.size()) {
    const std::string_view rest = std::string_view(folder).substr(tree.size() + 1);
    const std::string_view element = rest.substr(0, rest.find('/'));
    if (!element.empty() && !element.starts_with('.')) return std::string(TrimSuffix(element, ".task"));
  }
  const std::string_view trimmed = TrimRight(folder, "/");
  const size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (const auto key = CutPrefix(last, "skill-work-")) return std::string(*key);
  if (!last.empty() && !last.starts_with('.') && slash != std::string_view::npos &&
      LastElement(trimmed.substr(0, slash)) == "skill-work") {
    return std::string(last);
  }
  return {};
}

void EnrichSessions(const Context& ctx, db::Pool* pool, const logging::Logger& log, const EnrichDirs& dirs,
                    Rows& rows) {
  if (pool == nullptr || rows.empty()) return;
  StringMap<size_t> by_id;
  std::vector<std::string> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value& id = rows[i]["session_id"];
    if (!id.IsString() || id.String().empty()) continue;
    by_id[id.String()] = i;
    ids.push_back(id.String());
  }
  if (ids.empty()) return;

  std::vector<bool> repo_set(rows.size());
  // A repository that came with the row counts as settled for the key and folder steps; only a
  // recorded run overrides it.
  for (size_t i = 0; i < rows.size(); ++i) repo_set[i] = !rows[i]["repo_id"].IsNull();
  BySessionID(ctx, *pool, log, ids, by_id, rows, repo_set);
  const std::vector<RepoRoot> roots = RepoRoots(ctx, *pool, log);
  ByTaskKey(ctx, *pool, log, dirs, rows, repo_set);
  ByFolder(dirs, roots, rows, repo_set);
}

Rows DedupeSessions(Rows rows) {
  StableSort(rows, [](const Row& a, const Row& b) {
    return SessionFloat(a["last_activity"]) > SessionFloat(b["last_activity"]);
  });
  // Session ids go first because that merge can give the newest row a task key from an older one,
  // which the second pass then needs.
  return DedupeBy(DedupeBy(std::move(rows), "session_id"), "task_key");
}

}  // namespace qv::sessions
