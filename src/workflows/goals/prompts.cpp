/*
 * Builds the prompts that ask a model to decompose a document, whole or in parts. DecomposePrompt
 * fills one template with the bounds from limits.h and the caller's texts; DecomposePartPrompt
 * appends a second block that overrides some of its rules. The JSON shape asked for here is the
 * one ParseExpandPlanMin reads, so the two must change together.
 */
#include <fmt/format.h>

#include "workflows/goals/goals.h"
#include "workflows/goals/limits.h"

namespace qv::goals {
namespace {

// Stands in the map's place when the caller has none, so the prompt's last section is not left
// blank.
constexpr std::string_view kNoMap =
    "(unavailable — the item inherits no repository checked out on this worker; keep every description "
    "self-contained)";

// This is a fmt format string: literal braces of the JSON are doubled, and {0} to {6} follow the
// argument order in DecomposePrompt.
constexpr std::string_view kDecompose =
    R"(You are decomposing one Ideas/Backlog item of an autonomous coding-agent platform into a backlog of atomic tasks.

Read the whole document below and split it into ordered phases and steps, so that every item is one atomic task: a single autonomous coding-agent run (one branch, one pull request) can finish it without asking any questions, and a reviewer can check it against its acceptance criteria.

Rules:
- Every item is concrete: it names the source files, packages, endpoints or tables it touches when the repository map shows them. Do not invent code the map does not show; when the document needs something that does not exist yet, the item that creates it comes first.
- Give each item a "reality" score from 0 to 100: how likely one agent run resolves it against this codebase with no further clarification. An item below {0} must be split further or rewritten until it clears {1}. A part of the document that cannot be made resolvable stays one item with a low score and the reason in its description; never drop content.
- Order the items so that each one leaves the codebase building and its tests passing; "depends_on" lists the 1-based numbers of the earlier items it needs.
- Between {2} and {3} items. Prefer fewer, larger items as long as each stays atomic.
- Titles are short imperative sentences prefixed with their number, for example "3. Add the goals expand route".
- Each description is a self-contained instruction that stands without the parent document; do not paste its prose.

Item title: {4}

Document:
{5}

Repository map (symbols that exist today):
{6}

Reply with ONLY a JSON object, no prose, in one of two shapes.
When the document is already one atomic task:
{{"leaf": true, "reason": "<one line>"}}
Otherwise:
{{
  "leaf": false,
  "reason": "<one line on how you split it>",
  "items": [
    {{
      "title": "1. <imperative summary>",
      "description": "<what to do, concretely>",
      "acceptance": "<verifiable done criteria>",
      "reality": 85,
      "depends_on": []
    }}
  ]
}})";

// Opens with two line breaks, which set it apart from the closing brace of the main prompt.
// Numbering starts at 1 within each part because MergePlans adds the offset of the earlier parts.
constexpr std::string_view kPart = R"(

IMPORTANT — THIS IS PART {0} OF {1} of a document too large to read in one pass, and it overrides the rules above wherever they disagree:
- The "Document" section above is only this part. Plan what is visible; do not invent, restate or place the parts you have not seen.
- "leaf" is not an option for a fragment: always answer with the {{"leaf": false, "items": [...]}} shape.
- Between 1 and {2} items, covering this part only. If this part is itself one atomic task, answer with exactly one item.
- Number the items from 1 within this part, and let "depends_on" refer to this part's numbers only: they are renumbered when the parts are merged.)";

}  // namespace

std::string DecomposePrompt(std::string_view title, std::string_view document, std::string_view repo_map) {
  // Title, document and map go in as arguments, so braces inside them are copied as they are. The
  // floor is passed twice, for {0} and {1}.
  return fmt::format(kDecompose, kRealityFloor, kRealityFloor, kMinItems, kMaxItems, title, document,
                     repo_map.empty() ? kNoMap : repo_map);
}

std::string DecomposePartPrompt(std::string_view title, std::string_view part, std::string_view repo_map,
                                int64_t part_number, int64_t parts, int64_t max_items) {
  // The two texts are formatted apart and then joined; formatting the joined text would read
  // braces in the document as placeholders. The main prompt still states the 2 to 24 item range,
  // which this block replaces with 1 to max_items.
  return DecomposePrompt(title, part, repo_map) + fmt::format(kPart, part_number, parts, max_items);
}

}  // namespace qv::goals
