/*
 * Turns a task's folders into the writable roots and the permission profile for Codex. For a
 * folder with a `.git` entry, the root list follows the pointer files on disk to the git directory
 * and on to the shared repository directory, and puts what it finds behind the folder. The profile
 * then names the folders as workspace roots and the collected roots as writable paths.
 */
#include "backends/vendors/codex/workspace.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::vendors {
namespace {

constexpr size_t kMaxPointerSize = 4096;

bool HasGlob(std::string_view dir) { return ContainsAnyChar(dir, "*?[]"); }

// Empty for anything but a short regular file: opening a pipe would block.
std::string ReadGitPointer(const std::string& file) {
  if (!os::IsRegularFile(file)) return {};
  return Trim(os::ReadFile(file, kMaxPointerSize).value_or(""));
}

std::string ResolveGitPointer(std::string_view base, std::string_view pointer) {
  pointer = Trim(pointer);
  return path::IsAbs(pointer) ? path::Clean(pointer) : path::Join(base, pointer);
}

// A `.git` directory is taken as it is. A `.git` file must begin with "gitdir: " and lead to a
// directory that has a HEAD file: "gitdir: /r/.git/worktrees/a" gives /r/.git/worktrees/a if its
// HEAD is there.
std::optional<std::string> GitDir(const std::string& dir) {
  if (!path::IsAbs(dir)) return std::nullopt;
  const std::string dot_git = path::Join(dir, ".git");
  if (os::IsDir(dot_git)) return dot_git;
  const auto pointer = CutPrefix(ReadGitPointer(dot_git), "gitdir: ");
  if (!pointer) return std::nullopt;
  const std::string git_dir = ResolveGitPointer(dir, *pointer);
  return os::IsRegularFile(path::Join(git_dir, "HEAD")) ? std::optional(git_dir) : std::nullopt;
}

// A relative pointer counts from `git_dir`, so "../.." in /r/.git/worktrees/a means /r/.git.
// Without a `commondir` file there is nothing to add.
std::optional<std::string> CommonDir(const std::string& git_dir) {
  const std::string pointer = ReadGitPointer(path::Join(git_dir, "commondir"));
  if (pointer.empty()) return std::nullopt;
  const std::string common = ResolveGitPointer(git_dir, pointer);
  const bool is_repository =
      os::IsDir(path::Join(common, "objects")) && os::IsDir(path::Join(common, "refs"));
  return is_repository ? std::optional(common) : std::nullopt;
}

// The members of an inline TOML table, whose quoted keys are spelled like JSON strings.
std::string TableMembers(std::span<const std::string> keys, std::string_view value) {
  return Join(
      Transform(keys, [&](const std::string& key) { return fmt::format("{}={}", json::Encode(key), value); }),
      ",");
}

}  // namespace

std::vector<std::string> OpenAIGlobPaths(std::span<const std::string> dirs) {
  std::vector<std::string> globs;
  std::ranges::copy_if(dirs, std::back_inserter(globs), HasGlob);
  return globs;
}

std::vector<std::string> OpenAIWorkspaceDirs(std::span<const std::string> dirs) {
  std::vector<std::string> named = ToStrings(dirs);
  std::erase_if(named, IsBlank);
  return Unique(std::move(named));
}

std::vector<std::string> OpenAIWorkspaceRoots(std::span<const std::string> dirs) {
  std::vector<std::string> roots;
  StringSet seen;
  const auto add = [&](const std::string& dir) {
    // The cleaned, lower-cased path serves only to spot repeats; the list keeps the spelling that
    // came first.
    if (!IsBlank(dir) && !HasGlob(dir) && seen.insert(ToLower(path::Clean(dir))).second) roots.push_back(dir);
  };
  for (const std::string& dir : dirs) {
    add(dir);
    // Runs for a repeated folder too; `add` then drops the git paths it has seen.
    const auto git_dir = GitDir(dir);
    if (!git_dir) continue;
    add(*git_dir);
    if (const auto common = CommonDir(*git_dir)) add(*common);
  }
  return roots;
}

std::string OpenAIWorkspaceProfile(std::span<const std::string> dirs, std::span<const std::string> roots) {
  // fmt prints a doubled brace as one, so /w with the roots /w and /w/.git gives
  // workspace_roots={"/w"=true},filesystem={"/w"="write","/w/.git"="write"}.
  return fmt::format(
      R"(permissions.agent-workspace={{extends=":workspace",workspace_roots={{{}}},filesystem={{{}}}}})",
      TableMembers(OpenAIWorkspaceDirs(dirs), "true"), TableMembers(roots, R"("write")"));
}

}  // namespace qv::vendors
