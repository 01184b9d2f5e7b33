/*
 * Runs the four checks in parallel and folds their answers into one score, a record and a prompt
 * block. RunRealityGate prepares the tokens and the query, GatherEvidence fills one slot per
 * source, and Combine weighs the slots and has the text rendered. A source's position ties
 * everything together: the callables, the slots and kSources share one index, so their orders must
 * agree. Combine must run after the gathering has ended, as it reads the slots and writes their
 * weights without a lock.
 */
#include "gates/reality/gate.h"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread_group.h"
#include "runner/core/runner.h"

namespace qv::reality {
namespace {

// Limits the record alone; the checks match against the full token set.
constexpr size_t kTokensInRecord = 30;

std::string Confidence(size_t answering) {
  if (answering >= 3) return "high";
  if (answering == 2) return "medium";
  return "low";
}

std::vector<std::string> Warnings(const Slots& slots) {
  std::vector<std::string> warnings;
  for (const Evidence& slot : slots) {
    // A degraded slot has signal 0, which would otherwise pass for the worst possible answer.
    if (!slot.OK) continue;
    // The bounds are strict, so the neutral 0.5 that history gives for no memories raises no
    // warning. Recent commits have no warning of their own, even at their lowest signal.
    if (slot.Source == kRepoMap && slot.Signal < 0.25) {
      warnings.emplace_back(
          "very few task tokens were found in the repo map — the task may be referring to code that doesn't "
          "exist");
    } else if (slot.Source == kPRCollision && slot.Signal < 0.5) {
      warnings.push_back(slot.Note.empty() ? "possible PR collision" : slot.Note);
    } else if (slot.Source == kHistory && slot.Signal < 0.5) {
      warnings.push_back(slot.Note.empty() ? "history warns about similar tasks" : slot.Note);
    }
  }
  return warnings;
}

json::Array Texts(const std::vector<std::string>& texts) {
  json::Array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

// OK stays false, so a source that threw is treated like one that reported itself degraded.
Evidence Raised(std::string_view source, std::string_view reason) {
  return {.Source = std::string(source), .Note = fmt::format("source raised: {}", reason)};
}

}  // namespace

Slots GatherEvidence(const std::array<std::function<Evidence()>, kSources.size()>& sources) {
  Slots slots;
  // Each source writes only its own slot, and all have ended before the slots are read.
  RunBeside(sources.size(), [&slots, &sources](size_t slot) {
    // The name comes from the table because a source that throws returns no Evidence to take it
    // from.
    const std::string_view name = kSources[slot].Name;
    try {
      slots[slot] = sources[slot]();
    } catch (const std::exception& e) {
      slots[slot] = Raised(name, e.what());
    } catch (...) {
      // Something thrown that is not a std::exception has no what() to quote.
      slots[slot] = Raised(name, "unknown exception");
    }
  });
  return slots;
}

runner::RealitySignal Combine(Slots& slots, const Tokens& tokens) {
  double answering_weight = 0;
  size_t answering = 0;
  std::vector<std::string> degraded;
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    if (slots[slot].OK) {
      answering_weight += kSources[slot].BaseWeight;
      ++answering;
    } else {
      degraded.push_back(slots[slot].Source);
    }
  }
  double sum = 0;
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    Evidence& evidence = slots[slot];
    evidence.Weight = 0;
    // With no source answering, the total is 0 and this keeps the division from being reached.
    if (!evidence.OK || answering_weight <= 0) continue;
    const double weight = kSources[slot].BaseWeight / answering_weight;
    // The stored weight is rounded to three places for display; the sum below uses the exact one,
    // so rounding does not shift the score.
    evidence.Weight = std::nearbyint(weight * 1000) / 1000;
    sum += evidence.Signal * weight;
  }
  // A sum of 0.625 gives 62, since the tie goes to the even number.
  const int64_t score = answering == 0 ? 0 : static_cast<int64_t>(std::nearbyint(sum * 100));
  const std::string confidence = Confidence(answering);
  const std::vector<std::string> warnings = Warnings(slots);

  json::Array evidence;
  // Has to follow the weighing, because ToMap copies each slot's Weight as it is now. Degraded
  // slots are listed too.
  for (const Evidence& slot : slots) evidence.emplace_back(slot.ToMap());
  json::Array task_tokens;
  for (const std::string& token : tokens) {  // A std::set is in byte order.
    if (task_tokens.size() == kTokensInRecord) break;
    task_tokens.emplace_back(token);
  }
  runner::RealitySignal signal;
  signal.Signal = json::Object{{"score", score},
                               {"confidence", confidence},
                               {"evidence", std::move(evidence)},
                               {"warnings", Texts(warnings)},
                               {"degraded_sources", Texts(degraded)},
                               {"task_tokens", std::move(task_tokens)}};
  // Record and text are built from the same lists, so they name the same warnings and degraded
  // sources.
  signal.Text = RenderRealityForPrompt(score, confidence, slots, warnings, degraded);
  return signal;
}

std::string RenderRealityForPrompt(int64_t score, std::string_view confidence, const Slots& slots,
                                   const std::vector<std::string>& warnings,
                                   const std::vector<std::string>& degraded) {
  std::vector<std::string> lines{
      fmt::format("## Reality Signal: {}/100 (confidence: {})", score, confidence),
      "This is a pre-execution evidence scan — use it to calibrate your approach."};
  for (const Evidence& slot : slots) {
    // FloatString keeps a whole weight as "1.0" or "0.0".
    lines.push_back(fmt::format("- [{} w={} {}] {}", slot.Source, FloatString(slot.Weight),
                                slot.OK ? "ok" : "unavailable", slot.Note));
  }
  if (!warnings.empty()) {
    lines.emplace_back();
    lines.emplace_back("WARNINGS:");
    for (const std::string& warning : warnings) lines.push_back("- " + warning);
  }
  if (!degraded.empty()) {
    lines.emplace_back();
    lines.push_back(
        fmt::format("(degraded sources: {} — their weight was redistributed)", Join(degraded, ", ")));
  }
  return Join(lines, "\n");
}

runner::RealitySignal RealityGate::RunRealityGate(const Context& ctx, const runner::Runner& runner,
                                                  const runner::RealityGateArgs& args) {
  const Tokens tokens = TokenizeTask(args.Title, args.Description, args.Acceptance);
  const std::string query = fmt::format("{} {}\n{}", args.TaskKey, args.Title, args.Description);
  // Binds the runner and the repository id, which CheckHistory does not know about. With no recall
  // set it yields no memories.
  const RecallFunc recall = [&](const Context& inner, std::string_view text, int64_t limit) {
    return recall_ ? recall_(inner, runner, args.RepoID, text, limit) : std::vector<PastMemory>{};
  };
  // The order must be that of kSources, or a result would get another source's weight. The lambdas
  // may capture locals by reference because GatherEvidence returns after all of them have ended.
  // The repo map is fetched inside its own source, so an exception from it degrades that slot
  // alone.
  Slots slots = GatherEvidence({{
      [&] { return CheckRepoMap(args.RepoMapText ? args.RepoMapText() : "", tokens); },
      [&] { return CheckRecentCommits(ctx, args.WorktreePath, tokens); },
      [&] { return CheckPRCollision(ctx, runner.Git, args); },
      [&] { return CheckHistory(ctx, query, recall); },
  }});
  return Combine(slots, tokens);
}

}  // namespace qv::reality
