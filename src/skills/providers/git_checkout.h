#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "gitops/git.h"
#include "skills/scan/scan.h"

// Running git for a library, and reading a fetched commit without checking it out. Nothing here locks.
namespace qv::skills {

// Standard output as git printed it. Git works on the repository in `checkout` and never on one further up;
// an empty `checkout` is for cloning. A command gets three minutes.
Result<std::string> RunLibraryGit(const Context& ctx, std::string_view checkout, const gitops::Args& args);

// What the last fetch brought.
Result<std::string> FetchedTip(const Context& ctx, std::string_view checkout);

struct TreeFile {
  std::string Path;
  std::string Blob;  // The object's id.
  int64_t Size = 0;
};

// The files in a commit.
Result<std::vector<TreeFile>> ListTree(const Context& ctx, std::string_view checkout,
                                       std::string_view commit);

struct CommittedSkill {
  FileSet Files;
  std::vector<std::string> Unread;  // Past the limit on files or bytes, or unreadable.
};

// The files of `tree` below the skill's `folder`, which is empty for the top. Fails without a SKILL.md.
Result<CommittedSkill> ReadCommittedSkill(const Context& ctx, std::string_view checkout,
                                          const std::vector<TreeFile>& tree, std::string_view folder);

}  // namespace qv::skills
