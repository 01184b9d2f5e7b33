/*
 * Renders a skill whose body lists the other skills and the usual ways to combine them, and keeps
 * its file on disk current. Rendering is pure: it sorts the given skills into two lists and adds
 * the flows whose skills are all present. Writing first checks that the existing file may be
 * replaced, then compares it with the new text and touches the disk only on a difference. The
 * `generated` mark ties the two together: rendering sets it, and the next write looks for it.
 */
#include "skills/lookup/skills_index.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "skills/format/frontmatter.h"
#include "skills/format/scalar.h"
#include "skills/library/folders.h"

namespace qv::skills {
namespace {

// A line of advice that is shown only if each skill it relies on is present, so that the index
// never sends a reader to a missing one.
struct Flow {
  std::string_view Needs;  // Names, separated by blanks.
  std::string_view Text;
};

// Printed in this order. A skill that a text names must also be in its `Needs`, or the line would
// appear without it.
constexpr Flow kFlows[] = {
    {"grill-me",
     "New feature or vague idea → `/grill-me` until the design is agreed → a coding task from its "
     "*Ready-to-run task* block"},
    {"tdd code-review", "Building it → a coding task with `tdd` attached → `code-review` before it ships"},
    {"senior-code",
     "Any coding task, or code that grew too big → `senior-code` (with `target` to slim existing code)"},
    {"diagnosing-bugs", "A bug or a performance regression → a coding task with `diagnosing-bugs` attached"},
    {"webhook",
     "An external event (a webhook delivery: CI failure, PR, issue, alert) → `webhook` with the payload — "
     "plans the task, or does it with `mode=act`"},
    {"writing-for-agents", "Writing or fixing a skill, CLAUDE.md or AGENTS.md → `writing-for-agents`"},
};

// An asterisk marks a required parameter: a required `target` and an optional `mode` give
// "(parameters: target*, mode)".
std::string IndexLine(const Skill& skill) {
  const std::vector<std::string> params = Transform(
      skill.Params, [](const SkillParam& param) { return param.Name + (param.Required ? "*" : ""); });
  return fmt::format("- `/{}` — {}{}\n", skill.Name, skill.Summary(),
                     params.empty() ? "" : fmt::format(" (parameters: {})", Join(params, ", ")));
}

std::string FlowLines(std::span<const Skill> skills) {
  const std::vector<std::string> names = Transform(skills, &Skill::Name);
  const auto present = [&names](std::string_view name) { return Contains(names, name); };
  std::string lines;
  for (const Flow& flow : kFlows) {
    // "tdd code-review" splits into two names, and both must be found; one of them alone does not
    // bring up the line.
    if (std::ranges::all_of(Fields(flow.Needs), present)) lines += fmt::format("- {}\n", flow.Text);
  }
  return lines;
}

// Drops the heading along with an empty list, so no bare title is left in the body.
std::string Section(std::string_view heading, std::string_view lines) {
  return lines.empty() ? "" : fmt::format("\n## {}\n{}", heading, lines);
}

// Whether the file may be overwritten. A missing file may be created, and a readable one needs a
// truthy `generated`. Any other read error counts as a no, so a file that cannot be inspected is
// left alone.
bool IsGenerated(const Result<std::string>& index) {
  return index ? Truthy(FindOr(ParseFrontmatter(*index), "generated")) : index.Is(os::kErrNotExist);
}

}  // namespace

Skill RenderSkillsIndex(std::span<const Skill> skills) {
  std::string called;
  std::string picked;
  for (const Skill& skill : skills) {
    // The index leaves itself out, as its own file may be among the skills passed in on a later
    // run.
    if (skill.Name != kSkillsIndexName) (skill.UserInvoked ? called : picked) += IndexLine(skill);
  }
  return {
      .Name = std::string(kSkillsIndexName),
      .Description =
          "Which skill to use when: a map of every skill on this deployment and the usual flows. Call it "
          "when unsure which skill fits.",
      .Version = "1",
      .Body =
          "Pick the skill that fits the user's situation and say why in one line; if none fits, say so "
          "instead of forcing one.\n" +
          Section("Called by name — a Skill task or the user", called) +
          Section("Picked up by agents when the task fits — or attach them to a task", picked) +
          Section("Typical flows", FlowLines(skills)),
      .UserInvoked = true,
      .Extra = {{.Key = "generated", .Raw = "true"}},
  };
}

Result<bool> WriteSkillsIndex(std::span<const Skill> skills) {
  if (!os::IsDir(SkillsDir())) return false;
  const std::string file = path::Join(SkillsDir(), kSkillsIndexName, kSkillFile);
  const Result<std::string> current = os::ReadFile(file);
  if (!IsGenerated(current)) return false;

  // Compares the whole rendered text, so a changed summary or parameter is enough for a rewrite,
  // while an unchanged set of skills leaves the file untouched.
  const std::string wanted = RenderSkillsIndex(skills).Render();
  if (current && *current == wanted) return false;
  TRY(os::MkdirAll(path::Dir(file)));
  // A half-written index would lack its mark, and pass for the operator's from then on.
  TRY(atomicfile::Write(file, wanted, os::kPublicFile));
  return true;
}

}  // namespace qv::skills
