/*
 * SetupReport sums up the checks of its sections: a section is as bad as its worst check, and the
 * report is ready while no section is kMissing. Markdown writes this out as text with a heading
 * for each section and a line for each check, while Counts gives totals by status. Statuses have
 * two spellings, Label for the text and ToJSON for data.
 */
#include "setup/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace qv::setup {
namespace {

using enum CheckStatus;

std::string_view Label(CheckStatus status) {
  return status == kOk ? "OK" : status == kWarn ? "TODO" : "BLOCKING";
}

std::string MarkdownLine(const SetupCheck& check, Actions actions) {
  std::string line = fmt::format("- [{}] {}: {}", Label(check.Status), check.Title, check.Detail);
  if (!check.Fix.empty()) line += fmt::format(" → {}", check.Fix);
  if (!check.Where.empty()) line += fmt::format(" (screen: {})", check.Where);
  // The hint needs both an action on the check and a caller that asked for actions to be shown.
  if (!check.Action.empty() && actions == Actions::kShow) {
    line += fmt::format(" [you can do this: propose_action {}]", check.Action);
  }
  return line + '\n';
}

}  // namespace

std::string_view ToJSON(CheckStatus status) {
  return status == kOk ? "ok" : status == kWarn ? "warn" : "missing";
}

CheckStatus SetupSection::Status() const {
  CheckStatus worst = kOk;
  // std::max compares the enumerators, so CheckStatus must be declared from best to worst. A
  // section without checks is kOk.
  for (const SetupCheck& check : Checks) worst = std::max(worst, check.Status);
  return worst;
}

bool SetupReport::Ready() const { return std::ranges::count(Sections, kMissing, &SetupSection::Status) == 0; }

StringMap<int64_t> SetupReport::Counts() const {
  StringMap<int64_t> counts;
  for (const CheckStatus status : {kOk, kWarn, kMissing}) {
    // Taking the reference creates the entry, so all three statuses appear even at 0. Checks are
    // counted here, not sections: two warnings in one section make `warn` 2.
    int64_t& count = counts[std::string(ToJSON(status))];
    for (const SetupSection& section : Sections) {
      count += std::ranges::count(section.Checks, status, &SetupCheck::Status);
    }
  }
  return counts;
}

std::string SetupReport::Markdown(Actions actions) const {
  std::string text = "## This deployment right now\n\n";
  text += fmt::format("Scanned {} · environment `{}` · config file `{}`{}\n\n", ScannedAt, Environment,
                      EnvPath, EnvWritable ? "" : " (NOT WRITABLE)");
  if (Ready()) {
    text +=
        "Nothing is blocking: every required piece is configured. The `TODO` items below are optional.\n\n";
  }
  for (const SetupSection& section : Sections) {
    text += fmt::format("### {} — {}\n", section.Title, Label(section.Status()));
    for (const SetupCheck& check : section.Checks) text += MarkdownLine(check, actions);
    text += '\n';
  }
  // Drops the blank line that the last section leaves behind.
  return std::string(TrimRight(text, "\n"));
}

}  // namespace qv::setup
