/*
 * Empties the old desktop folder into the state root. MigrateDesktopFolder walks its top entries
 * and either deletes them, hands them to a helper for .env, docs or worktrees, or passes them to
 * MoveEntry. One stamp names every backup and orphan of a run, and one MigrationJournal collects
 * what happened and whether the user should look. A failed entry is journaled and the walk goes
 * on, so each step must leave a state that the next start can pick up again.
 */
#include "desktop/startup/migrate.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/frame/log.h"
#include "desktop/process/run.h"
#include "desktop/startup/logs.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::startup {
namespace {

// The limit for one worktree's repair, not for the whole loop.
constexpr int64_t kRepairSeconds = 20;

// A link at the top of the desktop folder is never moved, deleted or counted.
bool IsLink(const std::string& entry) {
  const auto info = os::Lstat(entry);
  return info && info->IsSymlink();
}

// A folder that cannot be read gives no names, so callers treat it as empty.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const os::DirEntry& entry : os::ReadDir(folder).value_or(std::vector<os::DirEntry>())) {
    names.push_back(utf8::Repair(entry.Name));
  }
  return names;
}

// The desktop lines are compared with the shared values alone, not with each other: if the desktop
// file sets B twice, both lines are kept in order and the last one wins when read.
bool AddsNewKey(std::string_view line, const EnvValues& shared) {
  const EnvLine read = ReadEnvLine(line);
  return read.Kind == EnvLine::Form::kAssignment && !read.Key.empty() && !read.Key.starts_with('#') &&
         !shared.contains(read.Key);
}

// Covers a line without "=" and one with nothing before it, such as "=x"; blank lines and comments
// are not reported.
bool IsUnmergeable(std::string_view line) {
  const EnvLine read = ReadEnvLine(line);
  return read.Kind == EnvLine::Form::kNoAssignment ||
         (read.Kind == EnvLine::Form::kAssignment && IsBlank(read.Key));
}

// A name already taken gets a counter that starts at 2: "a.txt.orphan-20240229-235959", then the
// same with "-2", "-3" and so on.
std::string FreeOrphanName(const std::string& destination, std::string_view stamp) {
  std::string name = PathWithSuffix(destination, fmt::format(".orphan-{}", stamp));
  for (int counter = 2; os::Exists(name); ++counter) {
    name = PathWithSuffix(destination, fmt::format(".orphan-{}-{}", stamp, counter));
  }
  return name;
}

Status MergeEnv(const Context& ctx, const std::string& entry, const std::string& target,
                std::string_view stamp, MigrationJournal& journal) {
  if (!os::Exists(target)) return MoveEntry(entry, target, stamp, journal);
  // The worker and the admin tool rewrite the shared file under the same lock; a merge that raced them, or
  // stopped half-way through its write, would lose their settings.
  std::string desktop;
  TRY(atomicfile::WithLock(ctx, target, [&]() -> Status {
    // Read under the lock, so the merge builds on what the last writer left.
    const std::string shared = TRY(os::ReadFile(target));
    desktop = TRY(os::ReadFile(entry));
    // Checked before the first copy, so a refused file leaves no backups and the shared file as it
    // was.
    if (!utf8::IsValid(desktop)) return Errorf("{} is not valid UTF-8", entry);
    // Both originals are copied before the write; if either copy fails, the shared file has not
    // been changed.
    TRY(os::CopyFileTo(target, PathWithSuffix(target, fmt::format(".bak-{}", stamp))));
    TRY(os::CopyFileTo(entry, PathWithSuffix(target, fmt::format(".desktop.bak-{}", stamp))));
    return atomicfile::Write(target, MergeEnvText(shared, desktop, stamp.substr(0, 8)), os::kPrivateFile);
  }));
  // Removed only once the merged text is written. If the removal fails, the next start merges
  // again, but a key that is now in the shared file is not added twice.
  TRY(os::Remove(entry));
  journal.Add(fmt::format("merged {} into {} (originals kept as .env.bak-{} / .env.desktop.bak-{})", entry,
                          target, stamp, stamp));
  journal.NeedsLook = true;
  if (const auto lines = UnmergeableLines(desktop); !lines.empty()) {
    std::vector<std::string> numbers;
    for (const size_t line : lines) numbers.push_back(std::to_string(line));
    journal.Add(
        fmt::format("desktop .env line(s) {} are not single-line KEY=value and were not carried over; copy "
                    "them from .env.desktop.bak-{} by hand",
                    Join(numbers, ", "), stamp));
    journal.NeedsLook = true;
  }
  return {};
}

// Only skill-work is kept from docs. The other documents are deleted whether or not its move
// succeeds.
Status MoveDocs(const std::string& entry, const std::string& root, std::string_view stamp,
                MigrationJournal& journal) {
  const std::string skill_work = path::Join(entry, "skill-work");
  // Without a skill-work folder the default Status counts as success, and the whole docs folder
  // goes.
  const Status moved = os::Exists(skill_work)
                           ? MoveEntry(skill_work, path::Join(root, "docs", "skill-work"), stamp, journal)
                           : Status();
  if (moved) {
    os::RemoveAll(entry).Ignore();
    return {};
  }
  // The move failed, so skill-work has to survive for the next start while the rest is cleared.
  for (const std::string& name : Entries(entry)) {
    if (name != "skill-work") os::RemoveAll(path::Join(entry, name)).Ignore();
  }
  return moved;
}

// Journals its own failure and returns nothing, unlike the other helpers, whose errors the caller
// journals.
void MoveWorktrees(const Context& ctx, const std::string& entry, const std::string& root,
                   std::string_view stamp, MigrationJournal& journal) {
  const std::string target = path::Join(root, "worktrees");
  if (Status moved = MoveEntry(entry, target, stamp, journal); !moved) {
    journal.Add(fmt::format("could not move {}: {} — left in place, the next launch retries", entry,
                            moved.error().Message()));
    journal.NeedsLook = true;
    return;
  }
  for (const std::string& name : Entries(target)) {
    const std::string worktree = path::Join(target, name);
    // A linked worktree has a .git file that points to its repository; a .git folder marks a
    // repository of its own, which needs no repair.
    if (!os::IsDir(worktree) || !os::IsFile(path::Join(worktree, ".git"))) continue;
    // The repository still records the worktree's old path, and the repair, run inside the moved
    // tree, updates it. A failed repair becomes a "skipped" line and does not ask for the user's
    // attention.
    const auto repaired = process::RunWithTimeout(ctx,
                                                  {.Argv = {"git", "-C", worktree, "worktree", "repair"},
                                                   .CaptureStdout = false,
                                                   .CaptureStderr = false},
                                                  kRepairSeconds);
    const std::string result = !repaired ? fmt::format("skipped ({})", repaired.error().Message())
                               : repaired->ExitCode != 0
                                   ? fmt::format("skipped ({})", process::ExitStatusText(repaired->ExitCode))
                                   : "ok";
    journal.Add(fmt::format("git worktree repair {}: {}", worktree, result));
  }
  // Paths that still name the old place keep working through the link. Later starts pass over it
  // because it is a link.
  if (os::FolderLink(target, entry)) journal.Add(fmt::format("left a link at {} -> {}", entry, target));
}

// An empty journal creates neither folder nor file. The times are those of writing, not of the
// steps, and failures are dropped because Add has already logged each line.
void WriteJournal(const std::string& root, const MigrationJournal& journal) {
  if (journal.Lines.empty()) return;
  const std::string logs = path::Join(root, "logs");
  os::MkdirAll(logs).Ignore();
  std::string text;
  for (const std::string& line : journal.Lines) text += fmt::format("[{}] desktop: {}\n", NowUtcText(), line);
  os::AppendFile(path::Join(logs, "migration.log"), text).Ignore();
}

}  // namespace

// Logging comes first, since the push moves the text out of `line`.
void MigrationJournal::Add(std::string line) {
  frame::Info(frame::Target("migrate"), fmt::format("[Migrate] {}", line));
  Lines.push_back(std::move(line));
}

// Drops "-", ":" and "Z" and turns "T" into "-". The result can be part of a file name on Windows
// too, where a colon cannot.
std::string MigrationStamp(std::string_view utc_text) {
  std::string stamp;
  for (const char c : utc_text) {
    if (c == '-' || c == ':' || c == 'Z') continue;
    stamp += c == 'T' ? '-' : c;
  }
  return stamp;
}

std::string PathWithSuffix(std::string_view path, std::string_view suffix) {
  return fmt::format("{}{}", path, suffix);
}

Status MoveEntry(const std::string& source, const std::string& destination, std::string_view stamp,
                 MigrationJournal& journal) {
  // Lstat looks at the entry itself, so a link is moved as a link, and a dangling link at the
  // destination still counts as occupying it.
  const os::FileInfo from = TRY(os::Lstat(source));
  if (!os::Lstat(destination)) {
    TRY(os::MkdirAll(path::Dir(destination)));
    TRY(os::Rename(source, destination));
    journal.Add(fmt::format("moved {} -> {}", source, destination));
    return {};
  }
  if (from.IsDir() && os::IsDir(destination)) {
    const auto entries = TRY(os::ReadDir(source));
    // The first failure ends the walk. Entries already moved stay moved, and the next start
    // continues with those left.
    for (const os::DirEntry& entry : entries) {
      TRY(MoveEntry(path::Join(source, entry.Name), path::Join(destination, entry.Name), stamp, journal));
    }
    os::Remove(source).Ignore();
    return {};
  }
  // Reached when the place is taken and the two are not both folders, for example file against
  // file. The root's entry is never replaced.
  const std::string orphan = FreeOrphanName(destination, stamp);
  TRY(os::Rename(source, orphan));
  journal.Add(
      fmt::format("{} already exists; kept it and moved the desktop's copy to {}", destination, orphan));
  journal.NeedsLook = true;
  return {};
}

// Desktop lines are carried over as written, with "export " and quotes, but its comments and blank
// lines are not. A key the shared file sets to an empty value counts as present, so "A=" there
// keeps the desktop's "A=1" out.
std::string MergeEnvText(std::string_view shared, std::string_view desktop, std::string_view date) {
  const EnvValues values = ParseEnvText(shared).Values;
  std::vector<std::string_view> kept;
  for (const std::string_view line : SplitEnvLines(desktop)) {
    if (AddsNewKey(line, values)) kept.push_back(line);
  }
  // Trailing line feeds are cut and one is put back at the end, so a shared file without a final
  // feed does not run into the added text.
  std::string result(TrimRight(shared, "\n"));
  if (!kept.empty())
    result += fmt::format("\n\n# merged from the desktop .env on {}\n{}", date, Join(kept, "\n"));
  result += '\n';
  return result;
}

std::vector<size_t> UnmergeableLines(std::string_view desktop) {
  std::vector<size_t> numbers;
  size_t number = 0;
  for (const std::string_view line : SplitEnvLines(desktop)) {
    // Blank and comment lines count as well, so the numbers match those an editor shows.
    ++number;
    if (IsUnmergeable(line)) numbers.push_back(number);
  }
  return numbers;
}

bool HasDesktopData(const std::string& root) {
  const std::string folder = path::Join(root, "desktop");
  const auto names = Entries(folder);
  return std::ranges::any_of(names,
                             [&](const std::string& name) { return !IsLink(path::Join(folder, name)); });
}

std::optional<std::string> MigrateDesktopFolder(const Context& ctx, const std::string& root) {
  const std::string folder = path::Join(root, "desktop");
  const auto listing = os::ReadDir(folder);
  // No readable desktop folder means nothing to do: no journal and no note.
  if (!listing) return std::nullopt;
  const std::string stamp = MigrationStamp(NowUtcText());
  MigrationJournal journal;
  // Files of the old program itself, deleted instead of moved.
  static constexpr std::string_view kPayload[] = {"scripts",      "database",    "config",
                                                  "version.json", "release.env", ".desktop-payload"};
  for (const os::DirEntry& raw : *listing) {
    const std::string name = utf8::Repair(raw.Name);
    // The path needs the name exactly as the disk has it; the repaired name serves for comparing
    // and for building the new place.
    const std::string entry = path::Join(folder, raw.Name);
    if (IsLink(entry) || !os::Lstat(entry)) continue;
    if (std::ranges::find(kPayload, name) != std::end(kPayload)) {
      os::RemoveAll(entry).Ignore();
      continue;
    }
    if (name == "worktrees") {
      MoveWorktrees(ctx, entry, root, stamp, journal);
      continue;
    }
    Status moved = name == ".env"    ? MergeEnv(ctx, entry, path::Join(root, ".env"), stamp, journal)
                   : name == "docs"  ? MoveDocs(entry, root, stamp, journal)
                   : name == "shell" ? MoveEntry(entry, path::Join(root, "run"), stamp, journal)
                                     : MoveEntry(entry, path::Join(root, name), stamp, journal);
    if (!moved) {
      journal.Add(fmt::format("could not move {}: {} — left in place, the next launch retries", entry,
                              moved.error().Message()));
      journal.NeedsLook = true;
    }
  }
  // Succeeds only on an empty folder, so a worktrees link or an entry that failed to move keeps
  // it.
  if (os::Remove(folder)) journal.Add(fmt::format("removed the empty {}", folder));
  // Written after the moves, so that making the root's logs folder does not get in the way of
  // moving a desktop logs folder there whole.
  WriteJournal(root, journal);
  // Plain moves and deletions are journaled but give no note.
  if (!journal.NeedsLook) return std::nullopt;
  return fmt::format(
      "Quorvantelisk moved its data into {}. Some files need a look (kept beside the originals, or "
      "merged) — see {}.",
      root, path::Join(root, "logs", "migration.log"));
}

}  // namespace qv::startup
