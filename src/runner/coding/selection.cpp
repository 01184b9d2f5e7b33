/*
 * Builds the prompt of one attempt: the mandatory text is rendered first, the rest becomes ranked
 * candidate items, and contextselect::Select picks among them under a token configuration. A fresh
 * attempt offers recall, scope, repository map, prior work and the last error; a continued one
 * offers the error alone. Both paths end in Settle, which returns the selected prompt if it fits
 * and otherwise a fallback text, with the reason in the manifest.
 */
#include "runner/coding/selection.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/compact/compact.h"

namespace qv::runner::coding {
namespace {

using contextselect::Item;
using contextselect::kGroupEvidence;
using contextselect::kGroupKnowledge;
using contextselect::kGroupQuestions;
using contextselect::kGroupRepositories;

// Higher ranks come first. Keyword hits are added to kRankOrdinary, so a map line needs more than
// 300 of them to pass an open question.
constexpr int64_t kRankOrdinary = 100;
constexpr int64_t kRankOpenQuestion = 400;
constexpr int64_t kRankRepository = 500;
constexpr int64_t kRankError = 600;
// Applies after punctuation is stripped, so "the" is dropped and "(Parser)." counts as "parser".
constexpr size_t kMinKeyword = 4;

constexpr std::string_view kExcerptPreamble =
    "Bounded prior-work excerpt; omitted history may matter. Preserve unresolved questions and "
    "skipped/unknown verification; failures are revision-conditional.\n";

// Lowercase, to match the lowercased lines in AddRepoMap. Duplicates stay, so a word in both title
// and description counts twice.
std::vector<std::string> Keywords(const PromptInput& prompt) {
  std::vector<std::string> keywords;
  for (const std::string& word : Fields(ToLower(prompt.Title + " " + prompt.Description))) {
    if (const std::string_view bare = Trim(word, ".,:;()[]`"); bare.size() >= kMinKeyword) {
      keywords.emplace_back(bare);
    }
  }
  return keywords;
}

// The candidates of one selection, in the order in which they are added.
class ItemList {
 public:
  // Items passed in here bypass Add and keep their own version, repository and relevance.
  explicit ItemList(int64_t repo_id, std::vector<Item> items = {})
      : repo_id_(repo_id), items_(std::move(items)) {}

  const std::vector<Item>& Items() const { return items_; }

  void AddText(std::string id, std::string_view lane, std::string text) {
    Add({.ID = std::move(id), .Group = std::string(lane), .Text = std::move(text), .Rank = kRankOrdinary});
  }

  // A resumed attempt passes true, a fresh one false, where the error has the top rank but may
  // still be left out.
  void AddError(const PromptInput& prompt, bool required) {
    if (IsBlank(prompt.ErrorContext)) return;
    Add({.ID = "prior-attempt-error",
         .Group = std::string(kGroupQuestions),
         .Text = EnclosedError(prompt),
         .Rank = kRankError,
         .Required = required});
  }

  // Makes the attempt's own repository required and leaves the others optional: with repo_id_ 7
  // and a scope of 7 and 9, only 7 must enter. The version comes from the repository record, not
  // from the rendered line.
  void AddScope(const taskscope::Scope& scope) {
    for (const taskscope::Repo& repo : scope.Repos) {
      Add({.ID = fmt::format("repository:{}", repo.ID),
           .Version = contextselect::Version(repo),
           .RepoID = repo.ID,
           .Group = std::string(kGroupRepositories),
           .Text = RepoLine(repo),
           .Rank = kRankRepository,
           .Required = repo.ID == repo_id_});
    }
    // Without its own repository in the scope, the attempt still gets a required item that states
    // the identity.
    if (Contains(Transform(scope.Repos, &taskscope::Repo::ID), repo_id_)) return;
    Add({.ID = "repository-identity",
         .Group = std::string(kGroupRepositories),
         .Text = fmt::format("repo_id={}; repository scope unavailable", repo_id_),
         .Rank = kRankOrdinary,
         .Required = true});
  }

  // One item per line, all with the version of the whole map, so a change to the map changes them
  // together. Blank lines are dropped by Add but still use up an index: "a\n\nb" gives 0000 and
  // 0002.
  void AddRepoMap(const PromptInput& prompt) {
    const std::string version = contextselect::Version(prompt.RepoMap);
    const std::vector<std::string> keywords = Keywords(prompt);
    const std::vector<std::string_view> lines = Split(prompt.RepoMap, "\n");
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string lower = ToLower(lines[i]);
      // Substring matches: the title "Mend the (Parser)." yields "mend" and "parser", so
      // "parser.cpp" ranks 101 and "the lexer.cpp" 100.
      const int64_t hits =
          std::ranges::count_if(keywords, [&](const auto& word) { return lower.contains(word); });
      Add({.ID = fmt::format("repository-map:{:04}", i),
           .Version = version,
           .Group = std::string(kGroupRepositories),
           .Text = std::string(lines[i]),
           .Rank = kRankOrdinary + hits});
    }
  }

  void AddPriorWork(const PromptInput& prompt) {
    const std::string version = contextselect::Version(prompt.CompactedContext);
    const json::Object provenance{
        {"retrieval_pointer", fmt::format("/internal/tasks/{}/runs", url::PathEscape(prompt.TaskKey))}};
    const std::vector<std::string_view> paragraphs = Split(prompt.CompactedContext, "\n\n");
    for (size_t i = 0; i < paragraphs.size(); ++i) {
      // Has to be tested here, because the preamble makes the text non-blank and Add would let the
      // item through.
      if (IsBlank(paragraphs[i])) continue;
      // Either phrase, in upper or lower case, lifts the paragraph from rank 100 to 400.
      const bool open = ContainsAnyOf(ToLower(paragraphs[i]), {"question", "next step"});
      Add({.ID = fmt::format("prior-attempt-summary:{}", i),
           .Version = version,
           .Group = std::string(kGroupQuestions),
           .Text = fmt::format("{}{}", kExcerptPreamble, paragraphs[i]),
           .Rank = open ? kRankOpenQuestion : kRankOrdinary,
           .Provenance = provenance});
    }
  }

 private:
  // Fills in what the callers leave unset: the version from the text, the repository from the
  // attempt. Blank text adds nothing, so callers may pass empty prompt fields.
  void Add(Item item) {
    if (IsBlank(item.Text)) return;
    if (item.Version.empty()) item.Version = contextselect::Version(item.Text);
    item.RepoID = Or(item.RepoID, repo_id_);
    item.Relevant = true;
    items_.push_back(std::move(item));
  }

  const int64_t repo_id_;
  std::vector<Item> items_;
};

// Reads the prompt fields that MandatorySections clears in its own copy, so each block enters as a
// candidate and not also as mandatory text.
ItemList FreshCandidates(const SelectionInput& input) {
  const PromptInput& prompt = input.Prompt;
  ItemList list(input.RepoID, input.Recall.Items);
  list.AddScope(input.Scope);
  list.AddText("repository-references", kGroupRepositories, prompt.ReferencedRepos);
  list.AddRepoMap(prompt);
  list.AddText("reality-signal", kGroupEvidence, prompt.RealitySignal);
  list.AddText("pushed-recall", kGroupKnowledge, prompt.MemoryRecall);
  list.AddText("backlog", kGroupEvidence, prompt.Backlog);
  list.AddPriorWork(prompt);
  list.AddError(prompt, /*required=*/false);
  return list;
}

// The contract and the task, without what competes as a candidate.
PromptSections MandatorySections(PromptInput prompt, FollowUpInput follow_up) {
  // Both copies must be taken before the loop clears their fields. The workspace and plan return
  // through `required`, the skill block at the end of the task.
  const std::string required = prompt.Workspace + "\n" + prompt.ApprovedPlan;
  const std::string skill_block = prompt.SkillBlock;
  for (std::string* block : {&prompt.ErrorContext, &prompt.ReferencedRepos, &prompt.Workspace,
                             &prompt.Backlog, &prompt.RepoMap, &prompt.RealitySignal, &prompt.MemoryRecall,
                             &prompt.ApprovedPlan, &prompt.CompactedContext, &prompt.SkillBlock}) {
    block->clear();
  }
  PromptSections sections = BuildPromptSections(prompt, required);
  // The task section becomes the follow-up's prompt, and the built follow-up then replaces that
  // section.
  follow_up.Prompt = sections.Task + "\n" + skill_block;
  sections.Task = BuildFollowUpPrompt(follow_up);
  return sections;
}

// The part of the task reserve that the task has used is already in the prompt, so only the rest
// is held back. With capacity 32000, a task reserve of 4000 of which 1500 is used, and 7000 for
// the other reserves, the room is 32000 - 2500 - 7000 = 22500. A task above its reserve counts as
// 0 unused, not as extra room.
Status CheckCapacity(const contextselect::Manifest& manifest, std::string_view prompt) {
  const contextselect::Config& config = manifest.Config;
  const int64_t unused_task_reserve = std::max<int64_t>(0, config.Task - manifest.Task.Tokens);
  const int64_t room = config.Capacity - unused_task_reserve - config.Tools - config.Output - config.Future;
  if (contextselect::Estimate(prompt).Tokens <= room) return {};
  return Error("context selection: final prompt and reservations exceed capacity");
}

// A failed selection and a prompt that is too large end the same way: fallback text, and the
// manifest kept with its Error set.
SelectedPrompt Settle(contextselect::Selection selection, std::string fallback) {
  const Status fits = selection.Prompt ? CheckCapacity(selection.Manifest, *selection.Prompt)
                                       : Status(selection.Prompt.error());
  if (fits) return {std::move(*selection.Prompt), std::move(selection.Manifest)};
  selection.Manifest.Error = fits.error().Message();
  return {std::move(fallback), std::move(selection.Manifest)};
}

SelectedPrompt SelectFresh(const SelectionInput& input) {
  const PromptSections sections = MandatorySections(input.Prompt, input.FollowUp);
  contextselect::Selection selection =
      contextselect::Select(input.Config, sections.Trusted, {}, sections.Task, FreshCandidates(input).Items(),
                            input.Scope.ReadableIDs());
  // Set before Settle, so the manifest carries both fields even when the fallback is used.
  selection.Manifest.Retrieval = input.Recall.Retrieval;
  selection.Manifest.Provenance = json::NullIfEmpty(CompactProvenance(input.Prompt.CompactedContext));
  return Settle(std::move(selection), sections.Joined());
}

SelectedPrompt SelectResumed(SelectionInput input) {
  ItemList list(input.RepoID);
  // The order matters: the error is taken as an item before it is cleared, and cleared before
  // BuildPrompt, so it appears once in the text.
  list.AddError(input.Prompt, /*required=*/true);
  input.Prompt.ErrorContext.clear();
  input.FollowUp.Prompt = BuildPrompt(input.Prompt);
  const std::string task = BuildFollowUpPrompt(input.FollowUp);

  std::string fallback = task;
  if (!list.Items().empty()) {
    // The failure is why the session is resumed, so no lane budget may keep it out.
    const std::string error = contextselect::RenderItem(list.Items().front());
    // Raised in this call's own copy of the configuration, and never lowered: a budget of 2000
    // with an error of 3000 and a heading of 20 becomes 3020, while 5000 stays.
    int64_t& budget = input.Config.Budgets[std::string(kGroupQuestions)];
    budget = std::max(budget, contextselect::Estimate(error).Tokens +
                                  contextselect::Estimate(contextselect::kHeading).Tokens);
    // The fallback carries the failure too, so exceeding the capacity does not lose it.
    fallback.append(contextselect::kHeading).append(error);
  }
  contextselect::Selection selection =
      contextselect::Select(input.Config, "", {}, task, list.Items(), input.Scope.ReadableIDs());
  selection.Manifest.Mode = "resume";
  return Settle(std::move(selection), std::move(fallback));
}

// `before`, the value and `after`, or nothing for an empty value.
std::string IfSet(std::string_view before, std::string_view value, std::string_view after = {}) {
  return value.empty() ? "" : fmt::format("{}{}{}", before, value, after);
}

// Write access without a writable path falls through to the read check.
std::string AccessText(const taskscope::Repo& repo) {
  if (repo.Write && !repo.WritablePath.empty()) return "; WRITABLE at " + repo.WritablePath;
  return repo.Read ? "; read-only" : "; no access";
}

}  // namespace

contextselect::Config ContextConfig(const Context& ctx, db::Execer& db) {
  contextselect::Config config = contextselect::DefaultConfig();
  // Holds pointers into `config`, so its budgets may not be added to or removed until the loop
  // below has written through them.
  StringMap<int64_t*> limits;
  const auto bind = [&](std::string_view name, int64_t& limit) {
    limits.emplace(fmt::format("context_{}_tokens", name), &limit);
  };
  for (auto& [lane, budget] : config.Budgets) bind(lane, budget);
  bind("capacity", config.Capacity);
  bind("task_reserve", config.Task);
  bind("tools_reserve", config.Tools);
  bind("output_reserve", config.Output);
  bind("future_reserve", config.Future);

  const settings::Values stored = settings::GetMany(ctx, &db, Keys(limits));
  // The current default is passed as the fallback, so a setting that cannot be read as an integer
  // changes nothing.
  for (const auto& [key, limit] : limits) *limit = stored.Int(key, *limit);
  return config;
}

SelectedPrompt SelectAttemptContext(SelectionInput input) {
  return input.Prompt.Continuation ? SelectResumed(std::move(input)) : SelectFresh(input);
}

// Unset details vanish together with their separators.
std::string RepoLine(const taskscope::Repo& repo) {
  const taskscope::Checkout& checkout = repo.Checkout;
  const taskscope::Index& index = repo.Index;
  std::string line = fmt::format("{} (repo_id={}) — {}", repo.Name, repo.ID, repo.Role);
  line += IfSet(", ", repo.Provider) + IfSet(", default branch ", repo.DefaultBranch) + AccessText(repo);
  line += "; checkout " + checkout.Status + IfSet(" at ", checkout.Path) + IfSet(" on ", checkout.Branch) +
          IfSet(" (", checkout.Commit, ")") + IfSet(" — ", checkout.Detail);
  line += fmt::format("; index {}, {} chunks ({} embedded)", index.Status, index.Chunks, index.Embedded) +
          IfSet(", updated ", index.UpdatedAt) + IfSet(" — ", index.Detail);
  return line;
}

}  // namespace qv::runner::coding
