/*
 * Finds a checkout's exclude file and edits single lines of it. GitExcludeFile locates it,
 * AddGitExclude appends what ExcludeAddition works out, and RemoveGitExclude reverses that. Call
 * the removal only after an addition returned true, or it may take out a line that the operator
 * wrote.
 */
#include "skills/bundle/git_exclude.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"

namespace qv::skills {
namespace {

std::string ResolveFrom(std::string_view base, std::string_view target) {
  target = Trim(target);
  return path::IsAbs(target) ? std::string(target) : path::Join(base, target);
}

std::optional<std::string> CommonGitDir(std::string_view work_dir) {
  std::string dot_git = path::Join(work_dir, ".git");
  if (os::IsDir(dot_git)) return dot_git;

  // In a linked worktree .git is a file, say "gitdir: /r/.git/worktrees/w", and commondir in that
  // folder holds "../..", which leads to /r/.git. Without a commondir the folder pointed to is
  // itself the answer; without a pointer there is none.
  const std::string pointer = os::ReadFile(dot_git).value_or("");
  const std::optional<std::string_view> target = CutPrefix(Trim(pointer), "gitdir:");
  if (!target) return std::nullopt;
  const std::string git_dir = ResolveFrom(work_dir, *target);
  const Result<std::string> common = os::ReadFile(path::Join(git_dir, "commondir"));
  return common ? ResolveFrom(git_dir, *common) : git_dir;
}

}  // namespace

std::optional<std::string> GitExcludeFile(std::string_view work_dir) {
  const std::optional<std::string> git_dir = CommonGitDir(work_dir);
  if (!git_dir) return std::nullopt;
  // Resolved, so that every worktree of a repository spells it the same.
  return os::ResolveExisting(path::Join(*git_dir, "info", "exclude"));
}

std::optional<std::string> ExcludeAddition(const Result<std::string>& read, std::string_view pattern) {
  if (!read && !read.Is(os::kErrNotExist)) return std::nullopt;
  const std::string content = read.value_or("");
  const auto is_pattern = [pattern](std::string_view line) { return Trim(line) == pattern; };
  if (std::ranges::any_of(Lines(content), is_pattern)) return std::nullopt;

  // After "mine" with no newline the addition is "\n/x/\n", as otherwise the pattern would be
  // glued to the operator's last line.
  const bool unfinished_line = !content.empty() && !content.ends_with('\n');
  return fmt::format("{}{}\n", unfinished_line ? "\n" : "", pattern);
}

bool AddGitExclude(std::string_view file, std::string_view pattern) {
  const std::optional<std::string> addition = ExcludeAddition(os::ReadFile(file), pattern);
  return addition && os::MkdirAll(path::Dir(file)) && os::AppendFile(file, *addition);
}

void RemoveGitExclude(std::string_view file, std::string_view pattern) {
  const Result<std::string> content = os::ReadFile(file);
  if (!content) return;
  // "mine\n/x/\n" splits into "mine", "/x/" and ""; dropping the second and joining gives
  // "mine\n", with the other lines untouched.
  std::vector<std::string_view> lines = Split(*content, "\n");
  const auto line = std::ranges::find(lines, pattern);
  if (line == lines.end()) return;
  lines.erase(line);
  // Another run may be committing: its git must never see the file half written.
  atomicfile::Write(file, Join(lines, "\n"), os::kPublicFile).Ignore();
}

}  // namespace qv::skills
