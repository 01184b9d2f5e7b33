#include "gates/preflight/preflight.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "gates/plan/plan.h"
#include "gitops/git.h"
#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "runner/core/runner.h"
#include "vault/secret_scan.h"
#include "workflows/engine/blobs.h"
#include "workflows/engine/engine.h"

namespace qv::preflight {
namespace {

using runner::Preflight;
using runner::PreflightViolation;

constexpr Duration kGitTimeout = std::chrono::seconds(20);
constexpr size_t kMaxScanBytes = 2'000'000;
// Paths per added-lines diff, to keep the command line short.
constexpr size_t kPathsPerDiff = 512;

const std::unordered_set<std::string_view>& ForbiddenNames() {
  static const std::unordered_set<std::string_view> names = {
      ".env",   ".env.local", ".env.production", ".env.development", "credentials.json", "credentials.yaml",
      "id_rsa", "id_ed25519", "id_ecdsa",        "id_dsa",
  };
  return names;
}

// Files of these kinds are not scanned for secrets.
const std::unordered_set<std::string_view>& BinaryExtensions() {
  static const std::unordered_set<std::string_view> extensions = {
      ".png",    ".jpg",     ".jpeg",    ".gif",   ".webp", ".ico",  ".bmp",   ".tiff", ".pdf",
      ".zip",    ".tar",     ".gz",      ".bz2",   ".xz",   ".7z",   ".rar",   ".exe",  ".dll",
      ".so",     ".dylib",   ".class",   ".jar",   ".wasm", ".woff", ".woff2", ".ttf",  ".otf",
      ".eot",    ".mp3",     ".mp4",     ".mov",   ".avi",  ".mkv",  ".wav",   ".flac", ".db",
      ".sqlite", ".sqlite3", ".parquet", ".arrow", ".pb",   ".pkl",  ".npy",   ".npz",
  };
  return extensions;
}

gitops::GitResult PreflightGit(const Context& ctx, const gitops::Args& args, std::string_view folder) {
  CancelScope bounded = ctx.WithTimeout(kGitTimeout);
  return gitops::RunGit(bounded, args, {.WorkDir = std::string(folder)});
}

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> ParseIgnorePatterns(std::string_view setting) {
  std::vector<std::string> patterns;
  for (std::string_view piece : Split(Trim(setting), ",")) {
    if (!Trim(piece).empty()) patterns.emplace_back(Trim(piece));
  }
  return patterns;
}

// An ignore pattern is matched against the whole path: "*" and "?" cross folders, and stop only at "\".
bool IgnoreMatch(std::string_view pattern, std::string_view changed) {
  constexpr char kFolder = '\x1f';
  std::string name(changed);
  for (char& c : name) c = c == '/' ? kFolder : c == '\\' ? '/' : c;
  std::string glob(pattern);
  std::ranges::replace(glob, '/', kFolder);
  return path::Match(glob, name).value_or(false);
}

// Appends the added lines of each file in `diff`, the output of one or more diffs, each followed by a line
// feed, to that file's entry: to every file's when `any_path`, else only to those that `added` holds. Only
// the lines of a file's hunks count: its header lines ("+++ b/...") come before the first "@@".
void CollectAddedLines(std::string_view diff, std::unordered_map<std::string, std::string>& added,
                       bool any_path) {
  std::string* current = nullptr;
  bool in_header = false;
  for (std::string_view line : Split(diff, "\n")) {
    if (line.starts_with("diff --git ")) {
      current = nullptr;
      in_header = true;
    } else if (in_header) {
      if (line.starts_with("@@")) {
        in_header = false;
      } else if (auto target = CutPrefix(line, "+++ ")) {
        // git ends the name with a tab when it holds a blank.
        std::string_view shown = *target;
        if (shown.ends_with('\t')) shown.remove_suffix(1);
        std::string name = gitops::UnquotePath(shown);
        if (!name.starts_with("b/")) {
          current = nullptr;
        } else if (any_path) {
          current = &added[name.substr(2)];
        } else {
          auto found = added.find(name.substr(2));
          current = found == added.end() ? nullptr : &found->second;
        }
      }
    } else if (current != nullptr && line.starts_with('+')) {
      current->append(line.substr(1));
      current->push_back('\n');
    }
  }
}

// Options, so literals that git may take as such.
const gitops::Args& AddedLinesArgs() {
  static const gitops::Args args = {"-U0",          "--no-color",      "--no-ext-diff",
                                    "--no-renames", "--src-prefix=a/", "--dst-prefix=b/"};
  return args;
}

// The added lines of each file that one diff of `paths` shows.
std::unordered_map<std::string, std::string> AddedLines(const Context& ctx, std::string_view worktree,
                                                        std::string_view range,
                                                        std::span<const std::string> paths) {
  std::unordered_map<std::string, std::string> added;
  gitops::Args args = {"--literal-pathspecs", "-c", "core.quotePath=false", "diff"};
  AppendAll(args, AddedLinesArgs());
  args.emplace_back(range);
  gitops::GitResult diff = PreflightGit(ctx, gitops::WithPaths(std::move(args), paths), worktree);
  if (!diff.OK()) return added;
  for (const std::string& changed : paths) added.try_emplace(changed);
  CollectAddedLines(diff.Stdout, added, /*any_path=*/false);
  return added;
}

// The lines that each of the branch's own commits added, file by file, also those that a later commit took
// away again: the branch delivers its history, not only its result.
std::unordered_map<std::string, std::string> CommittedLines(const Context& ctx, std::string_view worktree,
                                                            std::string_view since) {
  std::unordered_map<std::string, std::string> added;
  gitops::Args args = {"-c", "core.quotePath=false", "log", "-p", "--format="};
  AppendAll(args, AddedLinesArgs());
  args.push_back(std::string(since) + "..HEAD");
  gitops::GitResult log = PreflightGit(ctx, args, worktree);
  if (log.OK()) CollectAddedLines(log.Stdout, added, /*any_path=*/true);
  return added;
}

std::string MaskedExcerpt(const vault::SecretFinding& finding) {
  // The scanner's excerpt never holds the secret's characters; the rule name leads the detail.
  return finding.Rule + ": " + finding.Excerpt;
}

std::string RenderScopeCreepHint(const std::vector<PreflightViolation>& violations) {
  std::vector<std::string> paths;
  for (const PreflightViolation& violation : violations) {
    if (violation.Kind == kScopeCreep) paths.push_back(violation.Path.empty() ? "?" : violation.Path);
  }
  if (paths.empty()) return {};
  std::string list = Join(std::span(paths).first(std::min<size_t>(paths.size(), 10)), ", ");
  if (paths.size() > 10) list += fmt::format(" (+{} more)", paths.size() - 10);
  return "## PR Preflight Failed — Scope Creep\n"
         "Your previous attempt modified files that were NOT on the approved allow-list. You MUST stay "
         "within "
         "the plan.\n\n"
         "Out-of-scope files: " +
         list +
         "\n\n"
         "Revert changes to these files and only modify what the plan authorised. If you genuinely need to "
         "touch these files, stop and explain why — do not silently expand scope.";
}

json::Object SummarisePreflight(const Preflight& preflight, const json::Object& stats) {
  json::Object by_kind;
  for (const PreflightViolation& violation : preflight.Violations) {
    by_kind.Set(violation.Kind, by_kind[violation.Kind].Int() + 1);
  }
  json::Array listed;
  for (size_t i = 0; i < preflight.Violations.size() && i < 25; ++i) {
    const PreflightViolation& violation = preflight.Violations[i];
    listed.push_back(json::Object{{"kind", violation.Kind},
                                  {"severity", violation.Severity},
                                  {"path", json::NullIfEmpty(violation.Path)},
                                  {"detail", Cap(violation.Detail, 200)}});
  }
  return json::Object{{"ok", preflight.OK},
                      {"files_changed", stats["files_changed"].Int()},
                      {"violations_by_kind", std::move(by_kind)},
                      {"violations", std::move(listed)},
                      {"stats", stats}};
}

Preflight Finish(Preflight preflight, const json::Object& stats) {
  preflight.HasHardFailure = std::ranges::any_of(
      preflight.Violations, [](const PreflightViolation& violation) { return violation.Severity == kHard; });
  preflight.OK = !preflight.HasHardFailure &&
                 std::ranges::none_of(preflight.Violations, [](const PreflightViolation& violation) {
                   return violation.Kind == kScopeCreep;
                 });
  preflight.Hint = RenderScopeCreepHint(preflight.Violations);
  preflight.Summary = SummarisePreflight(preflight, stats);
  return preflight;
}

std::set<std::string, std::less<>> AllowedSet(const std::vector<std::string>& allowlist) {
  std::set<std::string, std::less<>> allowed;
  for (const std::string& entry : allowlist) {
    std::string cleaned = ReplaceAll(Trim(entry), "\\", "/");
    std::string_view rest = cleaned;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    if (!rest.empty()) allowed.emplace(rest);
  }
  return allowed;
}

PreflightViolation Violation(std::string_view kind, std::string path, std::string detail,
                             std::string_view severity) {
  return PreflightViolation{std::string(kind), std::move(path), std::move(detail), std::string(severity)};
}

bool SkipsScan(std::string_view changed, const std::vector<std::string>& ignore) {
  const std::string_view name = LastElement(changed);
  const size_t dot = name.rfind('.');
  return std::ranges::any_of(ignore,
                             [&](const std::string& pattern) { return IgnoreMatch(pattern, changed); }) ||
         (dot != std::string_view::npos && BinaryExtensions().contains(ToLower(name.substr(dot))));
}

// The branch delivers its commits' messages as well as its files.
std::vector<PreflightViolation> MessageViolations(const Context& ctx, std::string_view worktree,
                                                  std::string_view since) {
  std::vector<PreflightViolation> violations;
  const gitops::GitResult messages =
      PreflightGit(ctx, {"log", "--format=%B", std::string(since) + "..HEAD"}, worktree);
  if (!messages.OK()) return violations;
  for (const vault::SecretFinding& finding : vault::ScanSecrets(messages.Stdout)) {
    violations.push_back(Violation(kSecretLeak, "", "commit message: " + MaskedExcerpt(finding), kHard));
  }
  return violations;
}

// A line that one of the branch's commits added and a later one took away again is delivered with the
// history, so those lines of `committed` are scanned too, with the same ignore patterns, extensions and size
// limit. Lines that `scanned` holds for a path have been scanned already.
std::vector<PreflightViolation> HistoryViolations(
    std::string_view worktree, const std::unordered_map<std::string, std::string>& committed,
    const std::vector<std::string>& ignore, const std::unordered_map<std::string, std::string>& scanned) {
  std::vector<PreflightViolation> violations;
  std::set<std::string_view> history_paths;
  for (const auto& [changed, lines] : committed) history_paths.insert(changed);
  for (const std::string_view changed : history_paths) {
    const auto kept = scanned.find(std::string(changed));
    const Result<os::FileInfo> info = os::Stat(path::Join(worktree, changed));
    if ((info && (info->IsDir() || info->Size > kMaxFileBytes)) || SkipsScan(changed, ignore)) continue;
    std::set<std::string_view> present;
    if (kept != scanned.end()) {
      for (const std::string_view line : Split(kept->second, "\n")) present.insert(line);
    }
    std::string gone;
    for (const std::string_view line : Split(committed.at(std::string(changed)), "\n")) {
      if (!line.empty() && !present.contains(line) && gone.size() < kMaxScanBytes) {
        gone.append(line).push_back('\n');
      }
    }
    for (const vault::SecretFinding& finding : vault::ScanSecrets(gone)) {
      violations.push_back(Violation(kSecretLeak, std::string(changed),
                                     "in the commit history: " + MaskedExcerpt(finding), kHard));
    }
  }
  return violations;
}

}  // namespace

std::vector<std::string> GetPreflightAllowlist(const Context& ctx, db::Pool& pool, int64_t task_id,
                                               std::string_view task_mode, std::string_view approved_plan) {
  if (task_mode != "interactive" || approved_plan.empty()) return {};
  std::optional<std::string> plan =
      pool.QueryOptional<std::string>(
              ctx,
              "SELECT plan_json::text FROM task_runs WHERE task_id = $1 AND plan_json IS NOT "
              "NULL ORDER BY id DESC LIMIT 1",
              task_id)
          .value_or(std::nullopt);
  if (!plan) return {};
  Result<json::Value> document = json::Parse(*plan);
  if (!document) return {};
  std::vector<std::string> files;
  if (const json::Array* listed = (*document)["files_to_touch"].AsArray()) {
    for (const json::Value& item : *listed) files.push_back(plan::StringOf(item));
  }
  return files;
}

Preflight RunPreflight(const Context& ctx, std::string_view worktree, std::string_view base_rev,
                       const std::optional<std::vector<std::string>>& allowlist, bool is_local) {
  Preflight preflight;
  preflight.OK = true;
  json::Object stats;
  if (worktree.empty() || !os::IsDir(worktree)) {
    stats.Set("error", "no worktree");
    return Finish(std::move(preflight), stats);
  }

  const std::string base(base_rev);
  auto list = [&](const std::string& diff_range) {
    return PreflightGit(ctx, {"-c", "core.quotePath=false", "diff", "--name-only", "-z", diff_range},
                        worktree);
  };
  // A hosted repository's worktree belongs to a mirror, whose branches are origin's own and which has no
  // "origin/…" of them: there such a name could only be a branch that happens to be called so.
  std::string range = (is_local ? "origin/" : "") + base + "...HEAD";
  gitops::GitResult names = list(range);
  if (!names.OK() && is_local) {
    range = base + "...HEAD";
    names = list(range);
  }
  if (!names.OK()) {
    stats.Set("error", "git diff failed: " + Cap(names.Complaint(), 200));
    return Finish(std::move(preflight), stats);
  }

  std::set<std::string> sorted;
  for (std::string& name : gitops::SplitNul(names.Stdout)) sorted.insert(std::move(name));
  preflight.FilesChanged.assign(sorted.begin(), sorted.end());
  stats.Set("files_changed", static_cast<int64_t>(preflight.FilesChanged.size()));
  const std::shared_ptr<const config::Settings> settings = config::Current();
  const std::vector<std::string> ignore = ParseIgnorePatterns(settings->PreflightIgnorePatterns);
  const std::string since = range.substr(0, range.find("..."));
  // The reads below need nothing of each other but the list of names, so they run side by side, and their
  // findings are put together in the same order as before.
  std::vector<PreflightViolation> in_messages;
  std::unordered_map<std::string, std::string> committed;
  gitops::GitResult author;
  std::optional<std::set<std::string, std::less<>>> allowed;
  if (allowlist) allowed = AllowedSet(*allowlist);
  // Names and sizes first, path by path; the files left to scan then share their added-lines diffs, and
  // their findings join each path's violations in the same order.
  std::vector<std::vector<PreflightViolation>> by_path(preflight.FilesChanged.size());
  std::vector<size_t> to_scan;
  std::unordered_map<std::string, std::string> added;
  const auto scan_names = [&] {
    for (size_t i = 0; i < preflight.FilesChanged.size(); ++i) {
      const std::string& changed = preflight.FilesChanged[i];
      const std::string_view name = LastElement(changed);
      if (ForbiddenNames().contains(name)) {
        by_path[i].push_back(
            Violation(kSecretLeak, changed, "forbidden filename: " + std::string(name), kHard));
      }
      if (allowed && !allowed->contains(changed)) {
        by_path[i].push_back(
            Violation(kScopeCreep, changed, "not in approved plan allow-list", kRecoverable));
      }
      Result<os::FileInfo> info = os::Stat(path::Join(worktree, changed));
      if (!info || info->IsDir()) continue;
      if (std::ranges::any_of(ignore,
                              [&](const std::string& pattern) { return IgnoreMatch(pattern, changed); })) {
        continue;
      }
      if (info->Size > kMaxFileBytes) {
        by_path[i].push_back(Violation(kOversizeFile, changed,
                                       fmt::format("{} bytes exceeds limit {}", info->Size, kMaxFileBytes),
                                       kHard));
        continue;
      }
      const size_t dot = name.rfind('.');
      if (dot != std::string_view::npos && BinaryExtensions().contains(ToLower(name.substr(dot)))) continue;
      to_scan.push_back(i);
    }

    std::vector<std::string> scan_paths;
    for (size_t i : to_scan) scan_paths.push_back(preflight.FilesChanged[i]);
    for (size_t start = 0; start < scan_paths.size(); start += kPathsPerDiff) {
      std::span<const std::string> chunk =
          std::span(scan_paths).subspan(start, std::min(kPathsPerDiff, scan_paths.size() - start));
      added.merge(AddedLines(ctx, worktree, range, chunk));
    }
  };
  Beside([&] { in_messages = MessageViolations(ctx, worktree, since); },
         [&] { committed = CommittedLines(ctx, worktree, since); },
         [&] {
           if (!is_local && !preflight.FilesChanged.empty()) {
             author = PreflightGit(ctx, {"log", "-1", "--format=%ae"}, worktree);
           }
         },
         [&] {
           if (!preflight.FilesChanged.empty()) scan_names();
         });
  if (preflight.FilesChanged.empty()) {
    stats.Set("warning", "no changed files detected");
    // Commits that cancel each other out are still delivered, messages and all.
    AppendAll(preflight.Violations, in_messages);
    AppendAll(preflight.Violations, HistoryViolations(worktree, committed, ignore, {}));
    return Finish(std::move(preflight), stats);
  }
  if (author.OK()) {
    const std::string expected = TrimLower(settings->GitUserEmail);
    const std::string found = TrimLower(author.Stdout);
    if (!expected.empty() && !found.empty() && found != expected) {
      preflight.Violations.push_back(
          Violation(kBadAuthor, "", "HEAD author is '" + found + "', expected '" + expected + "'", kHard));
    }
  }
  AppendAll(preflight.Violations, in_messages);

  // The lines scanned of each file.
  std::unordered_map<std::string, std::string> scanned;
  for (size_t i : to_scan) {
    const std::string& changed = preflight.FilesChanged[i];
    std::string text;
    if (auto found = added.find(changed); found != added.end()) {
      text = std::move(found->second);
    } else {
      Result<std::string> head = os::ReadHead(path::Join(worktree, changed), kMaxScanBytes);
      if (!head) continue;
      text = *std::move(head);
    }
    for (const vault::SecretFinding& finding : vault::ScanSecrets(text)) {
      by_path[i].push_back(Violation(kSecretLeak, changed, MaskedExcerpt(finding), kHard));
    }
    scanned[changed] = std::move(text);
  }
  for (std::vector<PreflightViolation>& violations : by_path) {
    std::ranges::move(violations, std::back_inserter(preflight.Violations));
  }

  AppendAll(preflight.Violations, HistoryViolations(worktree, committed, ignore, scanned));
  return Finish(std::move(preflight), stats);
}

std::vector<std::string> Preflighter::GetPreflightAllowlist(const Context& ctx, const runner::Runner& runner,
                                                            int64_t task_id, std::string_view task_mode,
                                                            std::string_view approved_plan) {
  // A workflow's plans bound its coding task before the task's own plan does.
  std::vector<std::string> from_workflow = workflows::WorkflowAllowlist(
      ctx, runner.Pool, workflows::FileBlobs(config::Current()->ArtifactDir), task_id);
  if (!from_workflow.empty()) return from_workflow;
  return preflight::GetPreflightAllowlist(ctx, runner.Pool, task_id, task_mode, approved_plan);
}

std::optional<runner::Preflight> Preflighter::RunPreflight(
    const Context& ctx, const runner::Runner& /*runner*/, std::string_view worktree,
    std::string_view base_rev, std::span<const std::string> allowlist, bool is_local) {
  std::optional<std::vector<std::string>> listed;
  if (!allowlist.empty()) listed.emplace(allowlist.begin(), allowlist.end());
  return preflight::RunPreflight(ctx, worktree, base_rev, listed, is_local);
}

}  // namespace qv::preflight
