/*
 * Builds the texts the loop sends to its two agents. A reviewer prompt is put together from the
 * task, an optional skill, the changes, commit messages, rules and earlier refusals; a fixer
 * prompt lists the findings one by one. Both end with the output contract, which names the
 * environment variable of the file to write and the JSON shape expected in it. Two shorter prompts
 * ask an agent to write its file again or to repair failed checks. Skill sources and rules are
 * loaded on first use and kept in the Loop, while the changed files and the commit log are asked
 * for each time a reviewer prompt needs them.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "gates/reviewloop/state.h"
#include "skills/kit/dependencies.h"
#include "skills/lookup/find.h"
#include "skills/lookup/prompt.h"

namespace qv::reviewloop {
namespace {

using review::Finding;

// Follows a text that was cut, so the agent can see that it is not complete.
constexpr std::string_view kMark = " …";
constexpr size_t kDescriptionCut = 3000;
constexpr size_t kCommitLogCut = 1500;
constexpr size_t kRulesCut = 4000;
constexpr size_t kRuleErrorCut = 400;
// Applies to each finding, so a prompt still grows with the number of findings.
constexpr size_t kBodyCut = 1500;
// Limits a suggestion as well as evidence.
constexpr size_t kEvidenceCut = 600;
constexpr size_t kCorrectiveCut = 300;

// Appended as it stands, not used as a format string, so the braces of the JSON example are not
// doubled. The leading line break sets it off from the section before. The variable must be the
// one the reviewer's turn carries, and the limit of 80 matches the filter, which sets aside a
// finding of confidence 79.
constexpr std::string_view kReviewerClosing = R"(
## Severity
- blocking: wrong or unsafe code, a broken contract, a leaked secret or missing redaction, data loss,
  missing tests for changed behaviour, or false docs/comments.
- minor: everything else.

## Do not report
1. A deliberate trade-off explained by a code comment, CLAUDE.md/AGENTS.md or the commit messages.
2. An "unhandled" case that is already handled elsewhere in the same function.
3. A claim about how an API behaves that you cannot show from this checkout.
4. A severity beyond the realistic impact.
5. Code outside the changes under review.
6. Style that a linter or formatter enforces.

## Output contract
Write your findings as JSON to the file named by $REVIEW_FINDINGS_FILE (it is outside this
checkout) with a shell command, e.g. `cat > "$REVIEW_FINDINGS_FILE" <<'JSON' … JSON`:

{"findings":[{"id":"f1","path":"relative/path.ext","line":12,"line_end":14,"severity":"blocking","category":"correctness","title":"one line","body":"what is wrong and why","evidence":"the offending code, quoted verbatim","confidence":90,"suggestion":"how to fix it"}]}

Ids are unique; an empty "findings" array means the changes are clean. Report only real problems
in the changes under review. Every finding needs "evidence": a verbatim quote from this checkout
that shows the problem. "confidence" is an integer 0–100 — report only findings at 80 or above.
"line_end" (last line of a range), "suggestion" and "category" are optional.
Never write any file other than $REVIEW_FINDINGS_FILE.
Finish with a one-line summary.
)";

// The finding_id asked for here is the id that FixerPrompt prints in front of each finding; the
// two must stay in step for a verdict to find its finding.
constexpr std::string_view kFixerClosing = R"(
### Rules
Fix or decline each finding. Touch nothing unrelated to these findings. Do not commit, push or
switch branches — the worker handles git and re-runs the checks.

### Verdicts — required
Write the file named by $REVIEW_VERDICTS_FILE (outside this checkout — never write it inside)
with a shell command, one entry per finding above:

{"verdicts":[{"finding_id":"f1","action":"fixed","reply":"one line: what you changed, or why you declined"}]}

action is "fixed" or "declined".
)";

// Each line break of `text` followed by two blanks, so that it stays inside its list item.
std::string Indented(std::string_view text) { return ReplaceAll(text, "\n", "\n  "); }

}  // namespace

// `env` comes without the dollar sign, which the format adds: REVIEW_VERDICTS_FILE becomes
// $REVIEW_VERDICTS_FILE. The error stands in the middle of a sentence and is cut at 300.
std::string CorrectivePrompt(std::string_view env, std::string_view error) {
  return fmt::format(
      "Your previous output could not be used: {}. Write the file named by ${} again, exactly in the JSON "
      "shape "
      "described, and nothing else.",
      Cap(error, kCorrectiveCut), env);
}

// Places the output in a code block without cutting it, so its length is up to the caller. It asks
// for no verdicts, because the findings were already answered.
std::string CheckRepairPrompt(std::string_view output) {
  return fmt::format(
      "## Checks failed after your review fixes\n```\n{}\n```\nFix what broke without undoing the review "
      "fixes. "
      "Touch nothing unrelated. Do not commit, push or switch branches.",
      output);
}

// Gives the rendered skill, or an empty text when it is missing or refused. Callers must treat
// empty as normal: the reviewer prompt leaves the block out, the fixer prompt puts its own
// instruction there.
std::string Loop::SkillBlock(std::string_view name, const skills::ParamValues& params) {
  // Loaded once for each Loop, so all rounds choose from the same sources.
  if (!sources_) sources_ = skills::LoadSkillSources(ctx_, &runner_.Pool);
  std::optional<skills::Skill> skill = skills::FindSkill(ctx_, *sources_, name);
  if (!skill) return {};
  // Any library may offer these names, and the reviewer has a shell while the fixer holds the task's
  // secrets: a skill that its scan refuses counts as missing.
  if (!skills::ScanRefusal(*sources_, *skill).empty()) return {};
  const skills::SkillParamDefaults defaults =
      skills::LoadSkillParamDefaults(ctx_, &runner_.Pool, runner_.Log);
  return skills::RenderCalledSkillBlock(*skill, params, defaults.For(*skill));
}

// Gives the rules that match the changed files, or nothing. Both callbacks are needed: one
// supplies the rules, the other the files to match them against.
std::string Loop::RulesSection() {
  if (!args_.ChangedFiles || !args_.RuleFiles) return {};
  if (!rules_) {
    review::LoadedRules loaded = review::LoadRuleFiles(args_.RuleFiles());
    // A problem does not discard the rules that did load. It is logged here, inside the first
    // load, so it appears once and not in every round.
    if (!loaded.Problem && args_.Log) {
      Log("[review] review rule(s) skipped: " + Cap(loaded.Problem.error().Message(), kRuleErrorCut) + "\n");
    }
    rules_ = std::move(loaded.Rules);
  }
  // Returns before ChangedFiles is called, since without rules there is nothing to match.
  if (rules_->empty()) return {};
  // The files are asked for again on each call, because a fix round may have changed others; only
  // the rules themselves are kept.
  return review::RulesSection(review::MatchRules(*rules_, args_.ChangedFiles()), kRulesCut);
}

std::string Loop::ReviewerPrompt() {
  std::string prompt = fmt::format(
      "You are the REVIEWER of the changes another agent made for task {}: {}.\n"
      "Your only job is to find what is wrong with those changes. Do not modify, create, stage, commit or "
      "switch anything in this checkout.\n\n## Task\n{}\n\n",
      args_.TaskKey, args_.Title, CapWithMarker(Trim(args_.Description), kDescriptionCut, kMark));
  // Without the skill the prompt is still complete, since the role above and the contract below do
  // not depend on it.
  if (std::string block = SkillBlock("code-review", {{"since", args_.BaseRev}}); !block.empty()) {
    prompt += block + "\n";
  }
  prompt += args_.TargetBlock;
  if (args_.CommitLog) {
    const std::string log(Trim(args_.CommitLog()));
    // Checked after trimming, so a log of blank lines adds no heading.
    if (!log.empty()) {
      prompt += "\n## Why the changes were made (commit messages)\n" +
                CapWithMarker(log, kCommitLogCut, kMark) + "\n";
    }
  }
  prompt += RulesSection();
  // Tells the next reviewer what was refused and why. This only lowers the chance of a repeat; the
  // loop also filters findings that were already declined.
  if (!declined_.empty()) {
    prompt += "\n## Already declined — do not raise these again\n";
    for (const DeclinedFinding& declined : declined_) {
      prompt += fmt::format("- `{}:{}` {} — declined: {}\n", declined.Finding.Path, declined.Finding.Line,
                            declined.Finding.Title, Cap(declined.Reply, kReplyCut));
    }
  }
  // Last, so that the contract follows all the text taken from the task, the commits and the
  // earlier replies.
  prompt += kReviewerClosing;
  return prompt;
}

// Lists exactly the findings it is given and filters nothing: leaving out minor ones from round 3
// on is up to the caller, and `round` changes only the wording.
std::string Loop::FixerPrompt(int64_t round, const std::vector<Finding>& findings) {
  std::string prompt = fmt::format("## Review round {} — findings on your changes\n", round);
  prompt += round < 3
                ? "A reviewer examined the changes you made for this task. Address every finding below.\n"
                : "A reviewer examined the changes you made for this task. Only blocking findings are "
                  "listed now.\n";
  if (std::string block = SkillBlock("review-response", {}); !block.empty()) {
    prompt += "\n" + block + "\n";
  } else {
    // Stands in for the skill, so the fixer is told in either case that it may decline a finding
    // with a reason.
    prompt +=
        "Judge each finding on its merits: fix it when it is right; decline it with a plain reason when it "
        "is wrong, irrelevant or already handled.\n";
  }
  prompt += "\n### Findings\n";
  for (const Finding& finding : findings) {
    prompt += fmt::format("- id `{}` [{}] `{}:{}` — {}\n", finding.ID, finding.Severity, finding.Path,
                          finding.Line, finding.Title);
    // Body, evidence and suggestion may be blank; each is then left out with its label.
    if (std::string_view body = Trim(finding.Body); !body.empty()) {
      // Cut first and indented afterwards, so the added blanks do not count against the limit. A
      // body "a\nb" becomes two lines, each starting with two blanks, and stays within its list
      // item.
      prompt += "  " + Indented(Cap(body, kBodyCut)) + "\n";
    }
    if (std::string_view evidence = Trim(finding.Evidence); !evidence.empty()) {
      prompt += "  Evidence: " + Indented(Cap(evidence, kEvidenceCut)) + "\n";
    }
    if (std::string_view suggestion = Trim(finding.Suggestion); !suggestion.empty()) {
      prompt += "  Suggestion: " + Indented(Cap(suggestion, kEvidenceCut)) + "\n";
    }
  }
  prompt += kFixerClosing;
  return prompt;
}

}  // namespace qv::reviewloop
