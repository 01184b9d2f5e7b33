#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "context/verify/snapshot.h"
#include "platform/logging/logger.h"
#include "platform/proc/proc.h"

// Checks a worktree with the repository's own commands. No secret reaches a receipt, a log or a failure text.
namespace qv::verify {

inline constexpr std::string_view kVerdictPass = "pass";
inline constexpr std::string_view kVerdictFail = "fail";

inline constexpr std::string_view kStepPassed = "passed";
inline constexpr std::string_view kStepFailed = "failed";
inline constexpr std::string_view kStepTimeout = "timeout";
inline constexpr std::string_view kStepError = "error";
inline constexpr std::string_view kStepSkipped = "skipped";

struct Options {
  // Shell command lines; a blank one is not run.
  std::string PreCmd;
  std::string BuildCmd;
  std::string TestCmd;
  std::string LintCmd;
  std::string BaseRevision;                            // Blank measures the worktree against its own HEAD.
  Duration Timeout{};                                  // For each step; zero or less means 600 s.
  std::function<void(std::string_view text)> LogFile;  // Takes the transcript, on the caller's thread.
  logging::Logger Log = logging::Default();
  // Given to each step's environment, so that what a step leaves running can be found.
  std::optional<proc::Mark> Mark = std::nullopt;
  // What the check runs on, read ahead by a caller that knew nothing would change the worktree before the
  // check; unset, the check reads it itself.
  std::optional<EarlySnapshot> SnapshotAhead = std::nullopt;
};

struct StepReceipt {
  std::string Name;
  std::string Command;
  std::string Status;
  std::optional<int64_t> ExitCode;  // Of a step that passed or failed.
  int64_t DurationMS = 0;
  std::string Summary;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("command", self.Command, json::kOmitEmpty);
    field("status", self.Status);
    field("exit_code", self.ExitCode, json::kOmitEmpty);
    field("duration_ms", self.DurationMS);
    field("summary", self.Summary, json::kOmitEmpty);
  }
};

struct Receipt {
  std::string Verdict;
  // What was checked. Empty as far as git could not tell.
  std::string Revision;
  std::string DiffFingerprint;
  std::vector<std::string> ChangedFiles;
  Time StartedAt{};
  int64_t DurationMS = 0;
  std::vector<StepReceipt> Steps;  // Always pre, build, test and lint.

  static void Fields(auto& self, auto&& field) {
    field("verdict", self.Verdict);
    field("revision", self.Revision, json::kOmitEmpty);
    field("diff_fingerprint", self.DiffFingerprint, json::kOmitEmpty);
    field("changed_files", self.ChangedFiles, json::kOmitEmpty);
    field("started_at", self.StartedAt);
    field("duration_ms", self.DurationMS);
    field("steps", self.Steps);
  }
};

struct Outcome {
  verify::Receipt Receipt;
  std::string Failure;  // The failed step and the end of its output; "" on a pass.

  bool Passed() const { return Receipt.Verdict == kVerdictPass; }
};

// Runs the steps in order until one does not succeed. Whatever goes wrong is part of the outcome.
Outcome RunQualityCheck(const Context& ctx, std::string_view worktree, const Options& options);

}  // namespace qv::verify
