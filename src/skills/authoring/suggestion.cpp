/*
 * Decides whether a finished task resembles enough recent ones to offer making a skill of them.
 * Tasks are alike when TaskSignature gives the same hash for repository, type and main title
 * words. SuggestSkill first looks for an answer already given to that signature, then counts the
 * similar tasks and records an offer. Dismissing or accepting stores the answer under the same
 * signature, which keeps later tasks of the kind from being offered again.
 */
#include "skills/authoring/suggestion.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/regex.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "platform/strutil/html_text.h"

namespace qv::skills {
namespace {

constexpr size_t kMinWords = 2;
constexpr size_t kMaxWords = 5;
constexpr size_t kTasksForAnOffer = 3;

constexpr std::string_view kSuggestionStopWords[] = {"the",  "and",  "for",    "with", "from", "into",
                                                     "add",  "fix",  "update", "new",  "this", "that",
                                                     "task", "make", "use",    "all",  "not"};

// Each once, in byte order.
std::vector<std::string> DistinctiveWords(std::string_view title) {
  // Matches words of three or more characters that start with a letter. The pattern knows
  // lowercase letters only, so the title has to be lowercased first.
  static const Regex kWord("[a-z][a-z0-9]{2,}");
  std::vector<std::string> words;
  for (const RegexMatch& match : kWord.FindAll(ToLower(strutil::HTMLToText(title)))) {
    if (!Contains(kSuggestionStopWords, match[0])) words.push_back(match.Str());
  }
  return SortedUnique(std::move(words));
}

struct RecentTask {
  int64_t ID = 0;
  std::string Key;
  std::string Title;
};

Result<std::vector<RecentTask>> TasksLike(const Context& ctx, db::Execer& db, const DraftTask& task,
                                          std::string_view signature) {
  // IS NOT DISTINCT FROM treats two NULLs as equal, so tasks without a repository are compared
  // with each other; a plain = would find none of them.
  std::vector<RecentTask> tasks = TRY(db.Query<RecentTask>(ctx, R"(
      SELECT id, task_key, title FROM tasks
      WHERE COALESCE(task_type, 'coding') = $1 AND repo_id IS NOT DISTINCT FROM $2
        AND status IN ('test', 'done', 'retired') AND created_at > now() - interval '30 days'
      ORDER BY id)",
                                                           task.Type, task.RepoID));
  // The query narrows by repository, type, state and age; the title words are compared here
  // because the signature is computed in code. The task that was asked about stays in the list if
  // it is recent enough, and counts towards the offer.
  std::erase_if(tasks, [&](const RecentTask& other) {
    return TaskSignature(task.RepoID, task.Type, other.Title) != signature;
  });
  return tasks;
}

void RecordOffer(const Context& ctx, db::Execer& db, std::string_view signature,
                 const std::vector<RecentTask>& tasks) {
  // A conflict renews the task ids but leaves the status alone, so an answer stored in the
  // meantime is not turned back into an offer. The error is ignored because the suggestion can be
  // shown without the record.
  db.Exec(ctx,
          "INSERT INTO skill_suggestions (signature, status, task_ids) VALUES ($1, 'offered', $2) "
          "ON CONFLICT (signature) DO UPDATE SET task_ids = EXCLUDED.task_ids, updated_at = now()",
          signature, Transform(tasks, &RecentTask::ID))
      .Ignore();
}

Status Settle(const Context& ctx, db::Execer& db, std::string_view signature, std::string_view status,
              const std::vector<int64_t>& task_ids) {
  // The reverse of RecordOffer: a conflict changes the status and keeps the task ids of the offer.
  // The ids passed in are stored only when there was no row yet.
  TRY(db.Exec(ctx,
              "INSERT INTO skill_suggestions (signature, status, task_ids) VALUES ($1, $2, $3) "
              "ON CONFLICT (signature) DO UPDATE SET status = EXCLUDED.status, updated_at = now()",
              signature, status, task_ids));
  return {};
}

}  // namespace

std::string TaskSignature(std::optional<int64_t> repo_id, std::string_view type, std::string_view title) {
  std::vector<std::string> words = DistinctiveWords(title);
  // One word is too little to call tasks alike, and the empty result tells callers that there is
  // no signature.
  if (words.size() < kMinWords) return {};
  // Longest first. The words arrive in alphabetical order and the sort is stable, so ties are cut
  // the same way whatever the word order of the title.
  StableSort(words, std::greater<>(), [](const std::string& word) { return word.size(); });
  words.resize(std::min(words.size(), kMaxWords));
  // Sorted again after the cut, so that the hash depends on which words were kept and not on their
  // lengths.
  std::ranges::sort(words);
  const std::string repo = repo_id ? std::to_string(*repo_id) : "none";
  return crypto::Sha1Hex(fmt::format("{}|{}|{}", repo, type, Join(words, " ")));
}

std::optional<Suggestion> SuggestSkill(const Context& ctx, db::Execer& db, std::string_view task_key) {
  const Result<DraftTask> task = LoadDraftTask(ctx, db, task_key);
  if (!task || !task->Finished() || task->IsScript()) return std::nullopt;
  Suggestion suggestion;
  suggestion.Signature = TaskSignature(task->RepoID, task->Type, task->Title);
  if (suggestion.Signature.empty()) return std::nullopt;

  const auto settled = db.QueryOptional<std::string>(
      ctx, "SELECT status FROM skill_suggestions WHERE signature = $1 AND status <> 'offered'",
      suggestion.Signature);
  // A failed query ends here without a suggestion, as the task kind may have been dismissed. A
  // query that found no row passes, and the inner optional is then empty.
  if (!settled) return std::nullopt;
  if (*settled) {
    suggestion.Settled = **settled;
    return suggestion;
  }

  const Result<std::vector<RecentTask>> alike = TasksLike(ctx, db, *task, suggestion.Signature);
  if (!alike) return std::nullopt;
  suggestion.TaskKeys = Transform(*alike, &RecentTask::Key);
  // Three tasks make an offer. With fewer, the keys are still returned but nothing is recorded.
  suggestion.Offer = alike->size() >= kTasksForAnOffer;
  if (suggestion.Offer) RecordOffer(ctx, db, suggestion.Signature, *alike);
  return suggestion;
}

Status DismissSuggestion(const Context& ctx, db::Execer& db, std::string_view signature) {
  return Settle(ctx, db, signature, "dismissed", {});
}

Status AcceptSuggestion(const Context& ctx, db::Execer& db, const DraftTask& task) {
  const std::string signature = TaskSignature(task.RepoID, task.Type, task.Title);
  // A title with too few distinctive words has no signature and so no offer to settle, which
  // counts as success.
  if (signature.empty()) return {};
  return Settle(ctx, db, signature, "accepted", {task.ID});
}

}  // namespace qv::skills
