/*
 * Writes the Markdown block that tells an agent which other repositories its task names and how to
 * consult them. Render puts a rule on read-only use first, then one line per reference, then curl
 * commands filled in with the first reference's id as an example.
 */
#include <algorithm>

#include <fmt/format.h>

#include "context/reporefs/reporefs.h"

namespace qv::reporefs {
namespace {

// In both, {0} is a repository's id. The agent's shell expands $WORKER_URL.
constexpr std::string_view kMapLane = R"(
Consult them through the lanes below — substitute the repo_id of the
repository you want. Do NOT guess at another repo's contents.

- Symbol map (classes/functions/types), optionally of one subdirectory:
    curl -s -G "$WORKER_URL/internal/repos/{0}/repo-map" \
      --data-urlencode 'subdir=src')";

// Opens with a line break because kMapLane ends without one. fmt reads both texts, so a literal
// brace added to them would have to be doubled. The last command has no {0}, as it searches all
// repositories.
constexpr std::string_view kKnowledgeLanes = R"(
- Semantic search over its indexed code/docs (add kind=code or kind=doc):
    curl -s -G "$WORKER_URL/internal/repos/{0}/corpus/search" \
      --data-urlencode 'q=how does auth work' --data-urlencode 'kind=code'
- What past tasks learned there, its recorded facts, its past decisions:
    curl -s -G "$WORKER_URL/internal/repos/{0}/memory/recall" --data-urlencode 'q=...'
    curl -s -G "$WORKER_URL/internal/repos/{0}/memory/facts" --data-urlencode 'q=...'
    curl -s -G "$WORKER_URL/internal/repos/{0}/memory/decisions" --data-urlencode 'q=...'
- Search EVERY repo at once when you don't know which one holds the answer:
    curl -s -G "$WORKER_URL/internal/corpus/search" --data-urlencode 'q=...')";

// Brings its own comma or space, since Render appends it directly to the branch name.
std::string Location(const Ref& ref) {
  if (!ref.Path.empty()) return ", at " + ref.Path;
  return " (not checked out on this host — its indexed knowledge is still searchable through the lanes "
         "below)";
}

}  // namespace

std::string Render(std::span<const Ref> refs, bool knowledge_lanes, const std::set<int64_t>& writable) {
  if (refs.empty()) return {};
  const auto is_writable = [&](const Ref& ref) { return writable.contains(ref.ID); };

  std::string block =
      "## Referenced repositories\n"
      "This task references other repositories registered in the autonomous agent platform.\n";
  // The exception is worded only if a listed repository is writable; an id in the set that matches
  // no reference changes nothing. It points to a block above, so that block has to precede this
  // one in the prompt.
  block += std::ranges::any_of(refs, is_writable)
               ? "Unless the dependent-workspace block above says otherwise, they"
               : "They";
  block += " are READ-ONLY context: never edit, commit, push or build in them.\n\n";
  for (const Ref& ref : refs) {
    block += fmt::format("- @{} — repo_id {}, default branch {}{}{}\n", ref.Name, ref.ID, ref.DefaultBranch,
                         Location(ref), is_writable(ref) ? " — WRITABLE (dependent workspace)" : "");
  }
  // The early return for an empty list is what makes front() valid here.
  block += fmt::format(kMapLane, refs.front().ID);
  if (knowledge_lanes) block += fmt::format(kKnowledgeLanes, refs.front().ID);
  return block;
}

}  // namespace qv::reporefs
