#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/llm/llm.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// The goal graph over the operator's ideas tree. An idea's document is cut by the system LLM into atomic
// coding tasks, written as a goal folder of leaves beside it; a goal whose children are all done is rolled
// up into a verdict. Nothing is written before the model has given a usable answer.
namespace qv::goals {

inline constexpr ErrorKind kErrNodeNotFound{"node not found"};
inline constexpr ErrorKind kErrNotAnIdea{"only an idea can be decomposed — a folder already is one"};
// When the model could not be asked, the error also carries that cause, after a colon.
inline constexpr ErrorKind kErrNoUsableDecomposition{"system LLM did not return a usable decomposition"};

// One row of the ideas tree.
struct IdeaNode {
  int64_t ID = 0;
  std::optional<int64_t> ParentID;
  std::string Kind;
  std::string Title;
  std::string Content;
  std::optional<int64_t> TaskID;
  bool Tasked = false;
  std::optional<std::string> NodeType;
  std::optional<std::string> NodeStatus;
  int64_t Depth = 0;
  int64_t SortOrder = 0;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("parent_id", self.ParentID);
    field("kind", self.Kind);
    field("title", self.Title);
    field("content", self.Content);
    field("task_id", self.TaskID);
    field("tasked", self.Tasked);
    field("node_type", self.NodeType);
    field("node_status", self.NodeStatus);
    field("depth", self.Depth);
    field("sort_order", self.SortOrder);
  }
};

// One proposed child; `DependsOn` holds 1-based item numbers.
struct ExpandChild {
  std::string Title;
  std::string Description;
  std::string Acceptance;
  int64_t Reality = 0;
  std::vector<int64_t> DependsOn;

  static void Fields(auto& self, auto&& field) {
    field("title", self.Title);
    field("description", self.Description);
    field("acceptance", self.Acceptance);
    field("reality", self.Reality);
    field("depends_on", self.DependsOn);
  }
};

// The model's answer: an atomic leaf, or items.
struct ExpandPlan {
  bool Leaf = false;
  std::string Reason;
  std::vector<ExpandChild> Items;

  static void Fields(auto& self, auto&& field) {
    field("leaf", self.Leaf);
    field("reason", self.Reason);
    field("items", self.Items);
  }
};

struct ExpandResult {
  bool OK = false;
  int64_t NodeID = 0;
  std::string Outcome;              // "leaf" or "split".
  std::optional<int64_t> FolderID;  // Absent for a leaf.
  std::vector<int64_t> Children;    // The new leaves in item order.
  std::string Reason;
  std::string RepoMap;  // "used" or "unavailable".

  static void Fields(auto& self, auto&& field) {
    field("ok", self.OK);
    field("node_id", self.NodeID);
    field("outcome", self.Outcome);
    field("folder_id", self.FolderID);
    field("children", self.Children);
    field("reason", self.Reason);
    field("repo_map", self.RepoMap);
  }
};

// Told of each stage as it begins: "document", "repo_map", "llm", "plan" or "writing". Step and steps are 0
// unless the stage is one of several passes. Called on the expanding thread.
using Progress =
    std::function<void(std::string_view stage, std::string_view message, int64_t step, int64_t steps)>;

// How the planner asks the system LLM. Tests put a stand-in here; an empty one restores llm::Complete.
using Completion =
    std::function<Result<std::string>(const Context& ctx, const llm::CompletionRequest& request)>;
void UseCompletion(Completion completion);

// Decomposes the idea `node_id` into a goal folder of leaves, or marks it a leaf itself. Fails with
// kErrNodeNotFound, kErrNotAnIdea, kErrNoUsableDecomposition or the database's error, and then nothing is
// written. `progress` may be empty.
Result<ExpandResult> ExpandNodeWithProgress(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                                            int64_t node_id, const Progress& progress);

// Rolls a goal up once its active children are all done: the model scores how fully they meet it, and the
// node becomes "done" at 60 or more, else "failed". Refusals are {"ok": false, "reason"} answers; an error
// means nothing was written: a failed read, a model that could not be asked or gave no JSON object, or a
// failed update.
Result<json::Object> RollupNode(const Context& ctx, db::Pool& pool, int64_t node_id);

// The row, or none when it does not exist.
Result<std::optional<IdeaNode>> LoadNode(const Context& ctx, db::Execer& db, int64_t id);

// The JSON object in a model's answer: inside a fenced block, else from the first "{" to the last "}",
// else the whole trimmed text. None when that is no object.
std::optional<json::Object> ParseJSONBlock(std::string_view text);

// The pure steps of a decomposition, exposed for their tests.
std::vector<std::string> SplitDocument(std::string_view text, size_t limit);
std::optional<ExpandPlan> ParseExpandPlanMin(std::string_view answer, size_t min_items);
ExpandPlan MergePlans(const std::vector<ExpandPlan>& parts);
std::string RenderItemContent(const ExpandChild& item);
std::string DecomposePrompt(std::string_view title, std::string_view document, std::string_view repo_map);
std::string DecomposePartPrompt(std::string_view title, std::string_view part, std::string_view repo_map,
                                int64_t part_number, int64_t parts, int64_t max_items);

}  // namespace qv::goals
