#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// The repository's private list of paths that git does not see. The operator edits it too.
namespace qv::skills {

// The exclude file of the checkout at `work_dir`, which linked worktrees share. It need not exist yet.
std::optional<std::string> GitExcludeFile(std::string_view work_dir);

// What to append to an exclude file, given the outcome of reading it. Only a missing file counts as empty:
// one that is unreadable, or has the line, gets nothing.
std::optional<std::string> ExcludeAddition(const Result<std::string>& read, std::string_view pattern);

// Whether the line was added: not when it is there already, or the file cannot be read or written.
bool AddGitExclude(std::string_view file, std::string_view pattern);

// Takes out the line that AddGitExclude added, if it can.
void RemoveGitExclude(std::string_view file, std::string_view pattern);

}  // namespace qv::skills
