#include "gates/preflight/preflight.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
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
#include "gitops/blobs.h"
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

// The lines of `after` that `before` does not hold, each followed by a line feed, in the order of `after`.
// Files are compared as the store holds their bytes, so that no attribute, filter or textconv shows git's
// diff another text than the one pushed.
std::string AddedLines(std::string_view before, std::string_view after) {
  std::unordered_set<std::string_view> had;
  for (const std::string_view line : Split(before, "\n")) had.insert(line);
  std::string added;
  for (const std::string_view line : Split(after, "\n")) {
    if (!line.empty() && !had.contains(line)) added.append(line).push_back('\n');
  }
  return added;
}

// Whether a change's old side is the same file in an earlier form, against which only the added lines count:
// a renamed or copied file is new as a whole where it now stands.
bool HasEarlierForm(const gitops::RawChange& change) {
  return (change.Status == 'M' || change.Status == 'T') && gitops::IsObjectID(change.OldID) &&
         (change.OldMode.starts_with("100") || change.OldMode == "120000");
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
  const gitops::GitResult messages = PreflightGit(
      ctx, {"log", "--no-show-signature", "--format=%B", std::string(since) + "..HEAD"}, worktree);
  if (!messages.OK()) return violations;
  for (const vault::SecretFinding& finding : vault::ScanSecrets(messages.Stdout)) {
    violations.push_back(Violation(kSecretLeak, "", "commit message: " + MaskedExcerpt(finding), kHard));
  }
  return violations;
}

// What git tells of the branch, read side by side: the paths that differ from the base, each with the objects
// of both sides; every path that each of the branch's own commits changed, also one that a later commit took
// back (the branch delivers its history, not only its result); the messages; and the HEAD author.
struct Look {
  std::string Range;
  gitops::GitResult Names;
  gitops::GitResult History;
  std::vector<PreflightViolation> InMessages;
  gitops::GitResult Author;
};

Look LookAt(const Context& ctx, std::string_view worktree, std::string range, bool is_local) {
  const std::string since = range.substr(0, range.find("..."));
  Look look{.Range = std::move(range)};
  std::tie(look.Names, look.History, look.InMessages, look.Author) = Beside(
      [&] { return PreflightGit(ctx, {"diff", "--raw", "-z", "--no-abbrev", look.Range}, worktree); },
      [&] {
        // Each merge against its first parent, so that what a merge itself brings is seen too.
        return PreflightGit(
            ctx,
            {"log", "--raw", "-z", "--no-abbrev", "--no-renames", "--root", "--no-show-signature",
             "--diff-merges=first-parent", "--format=%H", since + "..HEAD"},
            worktree);
      },
      [&] { return MessageViolations(ctx, worktree, since); },
      [&] {
        return is_local ? gitops::GitResult{} : PreflightGit(ctx, {"log", "-1", "--format=%ae"}, worktree);
      });
  return look;
}

// The bytes that the scan reads: each object by its id, or, where git could not give them, nothing.
struct Contents {
  gitops::ObjectBytes Objects;

  // At most the first kMaxScanBytes of them.
  const std::string* Of(const std::string& id) const {
    const auto found = Objects.Bytes.find(id);
    return found == Objects.Bytes.end() ? nullptr : &found->second;
  }
  uint64_t SizeOf(const std::string& id) const { return Objects.Sizes.at(id); }
  // The earlier form of a file, against which only the added lines are scanned: only an object that is what
  // its id says, since an object file that a run wrote under the id of the base's file, which the push never
  // sends, could otherwise hold the very lines that the branch adds.
  const std::string* EarlierForm(const gitops::RawChange& change) const {
    if (!HasEarlierForm(change) || !Objects.Verified.contains(change.OldID)) return nullptr;
    return Of(change.OldID);
  }
};

// A line that one of the branch's commits added and a later one took away again is delivered with the
// history, so the lines that each commit added to a file that is neither ignored nor of a binary kind are
// scanned too, as the store holds them; those that `scanned` holds for the path have been scanned already.
// A path whose file is too large to deliver is refused as such, also where only an earlier commit held it
// so: the scan keeps no more than the first bytes of an object, and must not pass the rest unread.
std::vector<PreflightViolation> HistoryViolations(
    const std::vector<gitops::RawChange>& history, const Contents& contents,
    const std::vector<std::string>& ignore, const std::set<std::string>& oversize,
    const std::unordered_map<std::string, std::string>& scanned) {
  std::map<std::string, std::string> committed;
  std::map<std::string, uint64_t> too_large;
  for (const gitops::RawChange& change : history) {
    if (!change.NewIsBlob() || oversize.contains(change.Path) || SkipsScan(change.Path, ignore)) continue;
    const std::string* after = contents.Of(change.NewID);
    if (after == nullptr) continue;
    if (const uint64_t size = contents.SizeOf(change.NewID); std::cmp_greater(size, kMaxFileBytes)) {
      too_large.try_emplace(change.Path, size);
      continue;
    }
    const std::string* before = contents.EarlierForm(change);
    committed[change.Path] += AddedLines(before != nullptr ? *before : std::string_view(), *after);
  }
  std::vector<PreflightViolation> violations;
  for (const auto& [changed, size] : too_large) {
    violations.push_back(Violation(
        kOversizeFile, changed,
        fmt::format("in the commit history: {} bytes exceeds limit {}", size, kMaxFileBytes), kHard));
  }
  for (const auto& [changed, lines] : committed) {
    if (too_large.contains(changed)) continue;
    std::unordered_set<std::string_view> present;
    if (const auto kept = scanned.find(changed); kept != scanned.end()) {
      for (const std::string_view line : Split(kept->second, "\n")) present.insert(line);
    }
    std::string gone;
    for (const std::string_view line : Split(lines, "\n")) {
      if (!line.empty() && present.insert(line).second) gone.append(line).push_back('\n');
    }
    for (const vault::SecretFinding& finding : vault::ScanSecrets(gone)) {
      violations.push_back(
          Violation(kSecretLeak, changed, "in the commit history: " + MaskedExcerpt(finding), kHard));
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
  // A hosted repository's worktree belongs to a mirror, whose branches are origin's own and which has no
  // "origin/…" of them: there such a name could only be a branch that happens to be called so.
  Look look = LookAt(ctx, worktree, (is_local ? "origin/" : "") + base + "...HEAD", is_local);
  if (!look.Names.OK() && is_local) look = LookAt(ctx, worktree, base + "...HEAD", is_local);
  if (!look.Names.OK()) {
    stats.Set("error", "git diff failed: " + Cap(look.Names.Complaint(), 200));
    return Finish(std::move(preflight), stats);
  }

  // The changed paths, each with its change; a renamed file stands where it now is.
  std::map<std::string, gitops::RawChange> changes;
  for (gitops::RawChange& change : gitops::ParseRawChanges(look.Names.Stdout)) {
    if (!change.Path.empty()) changes.try_emplace(change.Path, std::move(change));
  }
  for (const auto& [changed, change] : changes) preflight.FilesChanged.push_back(changed);
  stats.Set("files_changed", static_cast<int64_t>(preflight.FilesChanged.size()));
  const std::shared_ptr<const config::Settings> settings = config::Current();
  const std::vector<std::string> ignore = ParseIgnorePatterns(settings->PreflightIgnorePatterns);
  std::optional<std::set<std::string, std::less<>>> allowed;
  if (allowlist) allowed = AllowedSet(*allowlist);

  // Names and sizes first, path by path; the files left to scan are then read with those of the history, and
  // their findings join each path's violations in the same order.
  std::vector<std::vector<PreflightViolation>> by_path(preflight.FilesChanged.size());
  std::vector<size_t> to_scan;
  std::set<std::string> oversize;
  std::set<std::string> wanted;
  for (size_t i = 0; i < preflight.FilesChanged.size(); ++i) {
    const std::string& changed = preflight.FilesChanged[i];
    const gitops::RawChange& change = changes.at(changed);
    const std::string_view name = LastElement(changed);
    if (ForbiddenNames().contains(name)) {
      by_path[i].push_back(
          Violation(kSecretLeak, changed, "forbidden filename: " + std::string(name), kHard));
    }
    if (allowed && !allowed->contains(changed)) {
      by_path[i].push_back(Violation(kScopeCreep, changed, "not in approved plan allow-list", kRecoverable));
    }
    // What the branch delivers at the path, whatever the worktree holds there now; a link there is not
    // followed.
    if (!change.NewIsBlob() || std::ranges::any_of(ignore, [&](const std::string& pattern) {
          return IgnoreMatch(pattern, changed);
        })) {
      continue;
    }
    const Result<os::FileInfo> info = os::Lstat(path::Join(worktree, changed));
    if (info && info->IsRegular() && info->Size > kMaxFileBytes) {
      by_path[i].push_back(Violation(kOversizeFile, changed,
                                     fmt::format("{} bytes exceeds limit {}", info->Size, kMaxFileBytes),
                                     kHard));
      oversize.insert(changed);
      continue;
    }
    if (SkipsScan(changed, ignore)) continue;
    to_scan.push_back(i);
    wanted.insert(change.NewID);
    if (HasEarlierForm(change)) wanted.insert(change.OldID);
  }
  const std::vector<gitops::RawChange> history =
      look.History.OK() ? gitops::ParseRawChanges(look.History.Stdout) : std::vector<gitops::RawChange>();
  for (const gitops::RawChange& change : history) {
    if (!change.NewIsBlob() || oversize.contains(change.Path) || SkipsScan(change.Path, ignore)) continue;
    wanted.insert(change.NewID);
    if (HasEarlierForm(change)) wanted.insert(change.OldID);
  }
  Contents contents;
  if (!wanted.empty()) {
    const std::vector<std::string> ids(wanted.begin(), wanted.end());
    CancelScope bounded = ctx.WithTimeout(kGitTimeout);
    if (Result<gitops::ObjectBytes> read = gitops::ReadObjects(bounded, worktree, ids, kMaxScanBytes)) {
      contents.Objects = *std::move(read);
    }
  }

  if (preflight.FilesChanged.empty()) {
    stats.Set("warning", "no changed files detected");
    // Commits that cancel each other out are still delivered, messages and all.
    AppendAll(preflight.Violations, look.InMessages);
    AppendAll(preflight.Violations, HistoryViolations(history, contents, ignore, oversize, {}));
    return Finish(std::move(preflight), stats);
  }
  if (look.Author.OK()) {
    const std::string expected = TrimLower(settings->GitUserEmail);
    const std::string found = TrimLower(look.Author.Stdout);
    if (!expected.empty() && !found.empty() && found != expected) {
      preflight.Violations.push_back(
          Violation(kBadAuthor, "", "HEAD author is '" + found + "', expected '" + expected + "'", kHard));
    }
  }
  AppendAll(preflight.Violations, look.InMessages);

  // The lines scanned of each file.
  std::unordered_map<std::string, std::string> scanned;
  for (const size_t i : to_scan) {
    const std::string& changed = preflight.FilesChanged[i];
    const gitops::RawChange& change = changes.at(changed);
    std::string text;
    if (const std::string* after = contents.Of(change.NewID)) {
      // The stored file is the one delivered, whatever stands at its place in the worktree now.
      if (const uint64_t size = contents.SizeOf(change.NewID); std::cmp_greater(size, kMaxFileBytes)) {
        by_path[i].push_back(Violation(kOversizeFile, changed,
                                       fmt::format("{} bytes exceeds limit {}", size, kMaxFileBytes), kHard));
        oversize.insert(changed);
        continue;
      }
      const std::string* before = contents.EarlierForm(change);
      text = AddedLines(before != nullptr ? *before : std::string_view(), *after);
    } else {
      // Git could not give the file's bytes: its first ones in the worktree, if a regular file stands there.
      Result<std::string> head = os::ReadHeadBeneath(worktree, changed, kMaxScanBytes);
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

  AppendAll(preflight.Violations, HistoryViolations(history, contents, ignore, oversize, scanned));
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
