#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::gitops {

struct FileChange {
  std::string Path;
  std::string OrigPath;  // The source of a rename or a copy.
  std::string Index;     // Git's status letter for the index.
  std::string Worktree;  // The same for the working tree.
  bool Untracked = false;
  bool Conflicted = false;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("orig_path", self.OrigPath, json::kOmitEmpty);
    field("index", self.Index);
    field("worktree", self.Worktree);
    field("untracked", self.Untracked);
    field("conflicted", self.Conflicted);
  }
};

struct WorkingStatus {
  std::string Branch;
  bool Detached = false;
  std::string Head;  // Abbreviated.
  std::string Upstream;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<FileChange> Files;
  bool Truncated = false;
  int64_t Stashes = 0;

  static void Fields(auto& self, auto&& field) {
    field("branch", self.Branch);
    field("detached", self.Detached);
    field("head", self.Head);
    field("upstream", self.Upstream);
    field("ahead", self.Ahead);
    field("behind", self.Behind);
    field("files", self.Files);
    field("truncated", self.Truncated);
    field("stashes", self.Stashes);
  }
};

struct ChangeList {
  std::vector<FileChange> Files;
  bool Truncated = false;  // There were more than the limit.
};

// Reads the output of "git status --porcelain -z".
ChangeList ParsePorcelainZ(std::string_view output, size_t limit = SIZE_MAX);

}  // namespace qv::gitops
