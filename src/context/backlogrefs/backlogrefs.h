#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The folders of the backlog that a text names as "@Backlog: Sprint 3/Auth".
namespace qv::backlogrefs {

// A node below a referenced folder.
struct Item {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
  std::optional<int64_t> RepoID;  // Its own binding only.
  std::string Kind;               // "folder" or "idea".
  std::string Title;
  std::string Content;
  bool Tasked = false;
  std::optional<int64_t> TaskID;
  int64_t SortOrder = 0;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("parent_id", self.ParentID);
    field("repo_id", self.RepoID, json::kOmitEmpty);
    field("kind", self.Kind);
    field("title", self.Title);
    field("content", self.Content);
    field("tasked", self.Tasked);
    field("task_id", self.TaskID, json::kOmitEmpty);
    field("sort_order", self.SortOrder);
  }
};

struct FolderRef {
  std::string Path;  // As written.
  int64_t FolderID = 0;
  std::string FolderTitle;
  std::optional<int64_t> RepoID;  // The binding of the folder or of its nearest bound ancestor.
  std::string RepoName;
  std::string DefaultBranch;
  std::vector<Item> Items;  // Level by level.

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("folder_id", self.FolderID);
    field("folder_title", self.FolderTitle);
    field("repo_id", self.RepoID, json::kOmitEmpty);
    field("repo_name", self.RepoName, json::kOmitEmpty);
    field("default_branch", self.DefaultBranch, json::kOmitEmpty);
    field("items", self.Items);
  }
};

// Both lists are distinct and in the order of first reference.
struct Resolved {
  std::vector<FolderRef> Folders;
  std::vector<std::string> Unresolved;

  bool Empty() const { return Folders.empty() && Unresolved.empty(); }
};

// Never fails: a reference that cannot be followed is unresolved. A null `db` gives nothing at all.
Resolved Resolve(const Context& ctx, db::Execer* db, const logging::Logger& log,
                 std::span<const std::string> texts);

// A prompt block for each folder; "" without any.
std::string Render(std::span<const FolderRef> folders);

}  // namespace qv::backlogrefs
