/*
 * Turns one idea into a goal folder of leaves, or marks it a leaf when the plan comes back as a
 * single task. ExpandNodeWithProgress loads the row, converts its content to Markdown, caps and
 * splits it, gathers the repository's symbol map, and asks the model once per part. Database
 * writes start only after every part has given a plan, so no transaction is held open during the
 * slow model calls. A split is written in one transaction, and its event goes out after the
 * commit.
 */
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "context/repomap/repomap.h"
#include "intake/connectors/markdown.h"
#include "knowledge/corpus/search.h"
#include "platform/events/events.h"
#include "platform/settings/agents.h"
#include "workflows/goals/completion.h"
#include "workflows/goals/goals.h"
#include "workflows/goals/limits.h"

namespace qv::goals {
namespace {

// Stands in for an empty document, so the prompt still has a body and the model works from the
// title.
constexpr std::string_view kNoDetail = "(no detail provided — the title is the whole item)";
// Added after the cap, so it comes on top of kDocumentChars and can spill into a part of its own.
constexpr std::string_view kTruncated = "\n\n[… document truncated here …]";
constexpr std::string_view kAlreadyAtomic = "already one atomic task";
constexpr size_t kMapChars = 4000;

// Calling an empty std::function throws std::bad_function_call, so each stage is reported through
// this check.
void Report(const Progress& progress, std::string_view stage, std::string_view message, int64_t step = 0,
            int64_t steps = 0) {
  if (progress) progress(stage, message, step, steps);
}

// The first repository bound on the way from the node up to the top of the tree.
std::optional<int64_t> IdeaRepo(const Context& ctx, db::Execer& db, int64_t id) {
  // Depth counts the steps up from the node, so the smallest depth with a repository is the
  // nearest binding: a folder's own binding wins over its parent's. The limit of 1000 ends the
  // recursion should the parent links form a loop, which UNION ALL would otherwise follow forever.
  const Result<std::optional<int64_t>> repo = db.QueryOptional<int64_t>(ctx, R"(
      WITH RECURSIVE up(id, parent_id, repo_id, depth) AS (
        SELECT id, parent_id, repo_id, 0 FROM ideas WHERE id = $1::bigint
        UNION ALL
        SELECT i.id, i.parent_id, i.repo_id, up.depth + 1 FROM ideas i JOIN up ON i.id = up.parent_id
          WHERE up.depth < 1000)
      SELECT repo_id FROM up WHERE repo_id IS NOT NULL ORDER BY depth LIMIT 1)",
                                                                        id);
  // A failed query is treated like no binding, because the split can go on without a map.
  if (!repo || !*repo || **repo <= 0) return std::nullopt;
  return **repo;
}

// The symbols of the idea's repository, or "" when it has none on this host.
std::string RepoMapFor(const Context& ctx, db::Pool& pool, const logging::Logger& log, int64_t node_id) {
  const std::optional<int64_t> repo = IdeaRepo(ctx, pool, node_id);
  if (!repo) return "";
  const std::string root = corpus::RepoRoot(ctx, pool, *repo);
  if (root.empty()) return "";
  std::string text = repomap::Build(root, {.MaxChars = static_cast<int64_t>(kMapChars), .Log = log}).Text;
  // Text that opens with "(repo map" counts as no map, so it is neither put in the prompt nor
  // reported as "used".
  if (text.size() > 8 && text.starts_with("(repo map")) return "";
  return text;
}

std::string DocumentMessage(size_t chars, size_t parts) {
  std::string message = fmt::format("Read {} characters", chars);
  if (chars > kDocumentChars) message += fmt::format(" — only the first {} are used", kDocumentChars);
  message += parts == 1 ? std::string(".") : fmt::format("; too long for one pass, reading it in {}.", parts);
  return message;
}

// Both a failed call and an unreadable answer end as kErrNoUsableDecomposition, so callers match
// one kind; only the failed call adds its cause. The log records an unreadable answer's length,
// not its text.
Result<ExpandPlan> AskOnce(const Context& ctx, const logging::Logger& log, const llm::CompletionRequest& base,
                           std::string_view title, std::string prompt, size_t min_items) {
  llm::CompletionRequest request = base;
  request.Prompt = std::move(prompt);
  const Result<std::string> answer = CompleteWithHook(ctx, request);
  if (!answer) {
    log.Error("decompose LLM call failed", {{"title", title}, {"err", answer.error()}});
    return Errorf("{}: {}", kErrNoUsableDecomposition, answer.error());
  }
  std::optional<ExpandPlan> plan = ParseExpandPlanMin(*answer, min_items);
  if (!plan) {
    log.Error("decompose LLM answer unparseable",
              {{"title", title}, {"chars", static_cast<int64_t>(answer->size())}});
    return kErrNoUsableDecomposition;
  }
  return std::move(*plan);
}

// A document in one part must yield at least kMinItems items or it becomes a leaf. With several
// parts each may give a single item, and MergePlans decides over the whole. The first failing part
// ends the loop through TRY, and the plans already gathered are dropped.
Result<ExpandPlan> RequestDecomposition(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                                        std::string_view title, const std::vector<std::string>& parts,
                                        std::string_view repo_map, const Progress& progress) {
  // Read once, so all parts go to the same vendor and model even if the setting changes midway.
  const settings::SystemLLMConfig choice = settings::SystemLLMStored(ctx, &pool).Config;
  const llm::CompletionRequest base{.Vendor = choice.Vendor,
                                    .Model = choice.Model,
                                    .MaxTokens = 8192,
                                    .TimeoutSec = 240,
                                    .JSON = true,
                                    .Mode = choice.Mode,
                                    .Log = log};
  ExpandPlan plan;
  if (parts.size() == 1) {
    Report(progress, "llm", fmt::format("Asking {} ({}) for the decomposition…", choice.Vendor, choice.Model),
           1, 1);
    plan = TRY(AskOnce(ctx, log, base, title, DecomposePrompt(title, parts[0], repo_map), kMinItems));
  } else {
    const auto n = static_cast<int64_t>(parts.size());
    // Shares the overall item limit among the parts, rounding down: 24 items over 7 parts leave 3
    // each. The quota never falls below 2, however many parts there are.
    const int64_t max_items = std::max<int64_t>(static_cast<int64_t>(kMaxItems) / n, 2);
    std::vector<ExpandPlan> planned;
    for (int64_t i = 1; i <= n; ++i) {
      Report(progress, "llm",
             fmt::format("Asking {} ({}) for part {} of {}…", choice.Vendor, choice.Model, i, n), i, n);
      const std::string& part = parts[static_cast<size_t>(i - 1)];
      planned.push_back(TRY(
          AskOnce(ctx, log, base, title, DecomposePartPrompt(title, part, repo_map, i, n, max_items), 1)));
      Report(progress, "plan", fmt::format("Part {} of {}: {} item(s).", i, n, planned.back().Items.size()),
             i, n);
    }
    plan = MergePlans(planned);
  }
  Report(progress, "plan",
         plan.Leaf ? std::string("The model judged this already atomic.")
                   : fmt::format("Plan ready: {} atomic items.", plan.Items.size()));
  return plan;
}

// The goal folder beside the node, with one leaf per item, all or nothing.
Result<std::pair<int64_t, std::vector<int64_t>>> WriteDecomposition(const Context& ctx, db::Pool& pool,
                                                                    const IdeaNode& node,
                                                                    const ExpandPlan& plan) {
  const std::string reason = Cap(plan.Reason, kMaxReason);
  db::Tx tx = TRY(pool.Begin(ctx));
  // Makes room first: with the idea at 1 and a sibling at 2, the sibling moves to 3 and the folder
  // takes 2. IS NOT DISTINCT FROM also matches a NULL parent, which = would not, so top-level
  // ideas shift too.
  TRY(tx.Exec(ctx,
              "UPDATE ideas SET sort_order = sort_order + 1 "
              "WHERE parent_id IS NOT DISTINCT FROM $1 AND sort_order > $2",
              node.ParentID, node.SortOrder));
  // The folder is a sibling of the idea, so it has the idea's parent and depth; its leaves lie one
  // deeper.
  const int64_t folder =
      TRY(tx.QueryOne<int64_t>(ctx, R"(
      INSERT INTO ideas (parent_id, kind, title, content, node_type, node_status, depth, sort_order,
                         expand_reason)
      VALUES ($1, 'folder', $2, '', 'goal', 'ready', $3, $4, $5) RETURNING id)",
                               node.ParentID, node.Title, node.Depth, node.SortOrder + 1, reason));
  std::vector<int64_t> children;
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    const ExpandChild& item = plan.Items[i];
    // Left empty, it is stored as NULL. A leaf below the floor is still written as ready, and the
    // stop reason is what marks it: 69 gets one, 70 does not.
    std::optional<std::string> stop;
    if (item.Reality < kRealityFloor) {
      stop = fmt::format("reality {}/100 — below the {} floor; refine before converting to a task",
                         item.Reality, kRealityFloor);
    }
    children.push_back(TRY(tx.QueryOne<int64_t>(ctx, R"(
        INSERT INTO ideas (parent_id, kind, title, content, node_type, node_status, depth, sort_order,
                           evaluator_score, stop_reason)
        VALUES ($1, 'idea', $2, $3, 'leaf', 'ready', $4, $5, $6, $7) RETURNING id)",
                                                folder, item.Title, RenderItemContent(item), node.Depth + 1,
                                                static_cast<int64_t>(i), item.Reality, stop)));
  }
  // The idea keeps its place and kind and becomes a goal as well, though the new leaves hang from
  // the folder.
  TRY(tx.Exec(ctx,
              "UPDATE ideas SET node_type = 'goal', node_status = 'ready', expand_reason = $2, "
              "updated_at = NOW() WHERE id = $1",
              node.ID, reason));
  TRY(tx.Commit(ctx));
  return std::pair{folder, std::move(children)};
}

}  // namespace

Result<std::optional<IdeaNode>> LoadNode(const Context& ctx, db::Execer& db, int64_t id) {
  return db.QueryOptional<IdeaNode>(ctx, R"(
      SELECT id, parent_id, kind, title, content, task_id, tasked, node_type, node_status, depth, sort_order
      FROM ideas WHERE id = $1::bigint)",
                                    id);
}

Result<ExpandResult> ExpandNodeWithProgress(const Context& ctx, db::Pool& pool, const logging::Logger& log,
                                            int64_t node_id, const Progress& progress) {
  const std::optional<IdeaNode> node = TRY(LoadNode(ctx, pool, node_id));
  if (!node) return kErrNodeNotFound;
  // Only Kind is checked. A split or a leaf mark leaves it unchanged, so an idea that already went
  // through here can be expanded again.
  if (node->Kind != "idea") return kErrNotAnIdea;

  // Converted before counting, so that the limits and the reported length apply to the text the
  // model reads and not to HTML tags.
  std::string document = connectors::HtmlToMarkdown(node->Content);
  if (document.empty()) document = kNoDetail;
  const size_t chars = utf8::Count(document);
  if (chars > kDocumentChars) document = Cap(document, kDocumentChars) + std::string(kTruncated);
  const std::vector<std::string> parts = SplitDocument(document, kPartChars);
  Report(progress, "document", DocumentMessage(chars, parts.size()));

  const std::string map = RepoMapFor(ctx, pool, log, node_id);
  Report(progress, "repo_map",
         map.empty()
             ? std::string("No repository map — bind the folder to a repository for a split grounded in "
                           "the code.")
             : fmt::format("Grounding the split in the repository's symbol map ({} characters).",
                           utf8::Count(map)));

  const ExpandPlan plan = TRY(RequestDecomposition(ctx, pool, log, node->Title, parts, map, progress));
  ExpandResult result{
      .OK = true, .NodeID = node_id, .Reason = plan.Reason, .RepoMap = map.empty() ? "unavailable" : "used"};
  if (plan.Leaf) {
    std::string reason = Cap(Trim(plan.Reason), kMaxReason);
    if (reason.empty()) reason = kAlreadyAtomic;
    TRY(pool.Exec(ctx,
                  "UPDATE ideas SET node_type = 'leaf', node_status = 'ready', stop_reason = $2, "
                  "updated_at = NOW() WHERE id = $1",
                  node_id, reason));
    // Emitted after the update succeeded, so a failed write announces nothing.
    events::EmitOn(
        ctx, &pool, log, std::nullopt, 0, "node_leafified",
        json::Object{
            {"task_id", json::Value()}, {"node_id", node_id}, {"reason", reason}, {"materialised", false}});
    Report(progress, "plan", "Already one atomic task — nothing to split: " + reason);
    result.Outcome = "leaf";
    result.Reason = std::move(reason);
    return result;
  }

  Report(progress, "writing",
         fmt::format("Writing a new folder beside \"{}\" with {} items…", node->Title, plan.Items.size()));
  auto [folder, children] = TRY(WriteDecomposition(ctx, pool, *node, plan));
  result.Outcome = "split";
  result.FolderID = folder;
  result.Children = std::move(children);
  result.Reason = Cap(plan.Reason, kMaxReason);
  events::EmitOn(ctx, &pool, log, std::nullopt, 0, "goal_expanded",
                 json::Object{{"node_id", node_id},
                              {"folder_id", folder},
                              {"children", result.Children},
                              {"count", static_cast<int64_t>(result.Children.size())},
                              {"reason", result.Reason},
                              {"repo_map", result.RepoMap}});
  return result;
}

}  // namespace qv::goals
