/*
 * Builds a prompt from constraints, task text and as many retrieved items as the token limits
 * allow. Select checks the configuration, subtracts the reserves from the capacity, and offers the
 * items in a fixed order to a Selector, which takes or refuses each one. The Selector writes its
 * decisions into the manifest that Select owns, so the counts must be in the manifest before the
 * Selector is made. A failure still returns the manifest, with its error filled in.
 */
#include "context/contextselect/contextselect.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/stable_sort.h"
#include "base/text.h"

namespace qv::contextselect {
namespace {

constexpr std::string_view kDuplicate = "duplicate";
// Cannot be mistaken for a real remainder, since the subtraction stops before going below zero.
constexpr int64_t kOverdrawn = -1;

// Points into the caller's items, which must outlive it. The rendered line is kept because it is
// sorted by, counted and finally printed.
struct Candidate {
  const Item* Source;
  std::string Line;
};

std::vector<Candidate> InOrderOfConsideration(std::span<const Item> items) {
  auto candidates = Transform(items, [](const Item& item) { return Candidate{&item, RenderItem(item)}; });
  StableSort(candidates, [](const Candidate& first, const Candidate& second) {
    const Item& a = *first.Source;
    const Item& b = *second.Source;
    // Required and Rank are swapped between the sides to sort them in descending order; the rest
    // ascends. The line comes last so that two texts under one ID keep the same order however the
    // input was arranged.
    return std::tie(b.Required, b.Rank, a.Group, a.ID, first.Line) <
           std::tie(a.Required, a.Rank, b.Group, b.ID, second.Line);
  });
  return candidates;
}

// Empty for a sound configuration.
std::string ProblemOf(const Config& config) {
  if (config.Capacity < 1 || std::min({config.Task, config.Tools, config.Output, config.Future}) < 0) {
    return "invalid capacity or reservation";
  }
  for (const std::string_view group : kGroups) {
    // Groups are checked in prompt order, so the first negative one there is the one reported. A
    // group without a budget passes here; its items are refused later as unknown_group.
    if (FindOr(config.Budgets, group) < 0) return fmt::format("negative budget for {}", group);
  }
  return {};
}

// One reserve at a time, since the sum of an operator's numbers could overflow.
int64_t TokensForContext(const Manifest& manifest) {
  const Config& config = manifest.Config;
  int64_t left = config.Capacity;
  // The task costs its reserve or its real count, whichever is larger. With the default
  // configuration, a task of up to 8000 tokens and constraints of 1000, 64000 - 8000 - 8000 - 8000
  // - 16000 - 1000 leaves 23000.
  for (const int64_t reserved : {std::max(config.Task, manifest.Task.Tokens), config.Tools, config.Output,
                                 config.Future, manifest.Constraints.Tokens}) {
    if (reserved > left) return kOverdrawn;
    left -= reserved;
  }
  return left;
}

// Takes candidates for as long as they fit, and keeps the manifest of it.
class Selector {
 public:
  Selector(Manifest& manifest, const Counter& count, std::span<const int64_t> allowed_repos)
      : manifest_(manifest),
        count_(count),
        allowed_repos_(allowed_repos),
        available_(TokensForContext(manifest)),
        unpaid_heading_(count(kHeading).Tokens) {
    // The candidates are still considered after this. With -1 available even an empty line is too
    // large, so the manifest gets an entry for each of them.
    if (available_ == kOverdrawn) {
      manifest_.Error = "required constraints/task and separate reservations exceed capacity";
    }
  }

  void Consider(const Item& item, std::string_view line) {
    Entry entry{.ID = item.ID,
                .Version = item.Version.empty() ? Version(item.Text) : item.Version,
                .RepoID = item.RepoID,
                .Group = item.Group,
                .Count = count_(line),
                .Provenance = item.Provenance};
    if (const auto refusal = Refusal(item, entry.Count.Tokens)) {
      entry.Reason = *refusal;
      // A duplicate means that an item with this ID is already in the prompt, so the requirement
      // is met.
      if (item.Required && *refusal != kDuplicate) {
        manifest_.Error = fmt::format("required item {} omitted: {}", item.ID, *refusal);
      }
    } else {
      entry.Selected = true;
      entry.Reason = item.Required ? "required" : "relevant_active_in_scope";
      Take(item, line, entry.Count.Tokens);
    }
    manifest_.Entries.push_back(std::move(entry));
  }

  std::string Block() const {
    if (selected_.empty()) return {};
    std::string block(kHeading);
    // Follows the prompt order of the groups, not the order in which items were taken; within a
    // group the latter is kept.
    for (const std::string_view group : kGroups) block += FindOr(text_by_group_, group);
    return block;
  }

 private:
  // The order of the checks decides which single reason is recorded when several apply. Only
  // selected IDs count as duplicates, so a refused item does not bar a later one with the same ID.
  std::optional<std::string_view> Refusal(const Item& item, int64_t tokens) const {
    if (selected_.contains(item.ID)) return kDuplicate;
    if (item.RepoID != 0 && !Contains(allowed_repos_, item.RepoID)) return "repository_scope";
    if (!IsOneOf(item.Lifecycle, {"", "active"})) return "lifecycle";
    if (!IsOneOf(item.Admission, {"", "established"})) return "admission";
    if (!item.Relevant) return "irrelevant";
    const int64_t* budget = FindOrNull(manifest_.Config.Budgets, item.Group);
    // Must come before the budget is dereferenced. A group needs both a budget and a place in
    // kGroups, since Block prints no other groups.
    if (budget == nullptr || !Contains(kGroups, item.Group)) return "unknown_group";
    if (FindOr(manifest_.Used, item.Group) + tokens > *budget) return "group_budget";
    if (tokens + unpaid_heading_ > available_) return "capacity";
    return std::nullopt;
  }

  void Take(const Item& item, std::string_view line, int64_t tokens) {
    selected_.insert(item.ID);
    text_by_group_[item.Group] += line;
    manifest_.Used[item.Group] += tokens;
    // The first item taken also pays for the heading, and later ones pay nothing for it: with a
    // heading of 79 tokens, two items of 100 cost 179 and then 100.
    available_ -= tokens + std::exchange(unpaid_heading_, 0);
  }

  Manifest& manifest_;
  const Counter& count_;
  std::span<const int64_t> allowed_repos_;
  int64_t available_;
  int64_t unpaid_heading_;
  StringSet selected_;
  StringMap<std::string> text_by_group_;
};

Selection Refused(Manifest manifest) {
  // Reads the error before the manifest is moved away.
  Error error = Errorf("context selection: {}", manifest.Error);
  return {std::move(error), std::move(manifest)};
}

}  // namespace

Count Estimate(std::string_view text) {
  // Counts bytes, so 3 bytes give 1 token and 4 give 2. As each piece is rounded up, the sum over
  // the pieces is never below the estimate for the joined text.
  return {
      .Tokens = static_cast<int64_t>((text.size() + 2) / 3), .Method = "utf8_bytes_div_3", .Estimated = true};
}

std::string RenderItem(const Item& item) {
  const std::string repo = item.RepoID == 0 ? "" : fmt::format(" · repo {}", item.RepoID);
  // Later lines of the text are indented by two spaces so that they stay under their own bullet.
  return fmt::format("- [{} · {}{}] {}\n", item.Group, item.ID, repo,
                     ReplaceAll(Trim(item.Text), "\n", "\n  "));
}

Config DefaultConfig() {
  return {.Budgets = {{std::string(kGroupRepositories), 800},
                      {std::string(kGroupKnowledge), 1200},
                      {std::string(kGroupEvidence), 2000},
                      {std::string(kGroupQuestions), 1000}},
          .Capacity = 64000,
          .Task = 8000,
          .Tools = 8000,
          .Output = 8000,
          .Future = 16000};
}

Selection Select(const Config& config, std::string_view constraints, const Counter& counter,
                 std::string_view task, std::span<const Item> items, std::span<const int64_t> allowed_repos) {
  const Counter count = counter ? counter : Counter(Estimate);
  Manifest manifest{.Config = config,
                    .Constraints = count(constraints),
                    .Task = count(task),
                    .ConstraintVersion = Version(constraints),
                    .TaskVersion = Version(task),
                    .Error = ProblemOf(config)};
  // Stops before any item is considered, so the manifest has no entries in this case.
  if (!manifest.Error.empty()) return Refused(std::move(manifest));

  Selector selector(manifest, count, allowed_repos);
  for (const auto& [item, line] : InOrderOfConsideration(items)) selector.Consider(*item, line);
  // Checked only after the loop, so that a failed selection still records the decision about every
  // item.
  if (!manifest.Error.empty()) return Refused(std::move(manifest));
  return {fmt::format("{}{}{}", constraints, task, selector.Block()), std::move(manifest)};
}

}  // namespace qv::contextselect
