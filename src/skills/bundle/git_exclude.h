#pragma once

#include <optional>
#include <string>
#include <string_view>

// The repository's private list of paths that git does not see. The operator edits it too.
namespace qv::skills {

// The exclude file of the checkout at `work_dir`, which linked worktrees share. It need not exist yet.
std::optional<std::string> GitExcludeFile(std::string_view work_dir);

// Whether the line was added: not when it is there already, or the file cannot be read or written.
bool AddGitExclude(std::string_view file, std::string_view pattern);

// Takes out the line that AddGitExclude added, if it can.
void RemoveGitExclude(std::string_view file, std::string_view pattern);

}  // namespace qv::skills
