/*
 * Builds the keys in layers: the workflow and step give the base, a fan-out adds the vendor's
 * part, and the run's suffix comes last.
 */
#include "workflows/workflow/task_keys.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workflows/workflow/vendors.h"

namespace qv::workflow {
namespace {

// Runs up to 1 add nothing, so a first run keeps the plain key; run 2 gives "-R2".
std::string RunSuffix(int64_t run) { return run > 1 ? fmt::format("-R{}", run) : ""; }

}  // namespace

std::string TaskKey(std::string_view workflow_key, std::string_view step_key) {
  return fmt::format("{}-{}", workflow_key, ToUpper(step_key));
}

std::string RunTaskKey(std::string_view workflow_key, std::string_view step_key, int64_t run) {
  return TaskKey(workflow_key, step_key) + RunSuffix(run);
}

std::string FanTaskKey(std::string_view workflow_key, std::string_view step_key, std::string_view vendor,
                       int64_t run) {
  const std::string_view suffix = SuffixOf(vendor);
  // A vendor that the table lacks still gets a key, from its own name in capitals: "acme" on run 2
  // ends in "-ACME-R2".
  return fmt::format("{}-{}{}", TaskKey(workflow_key, step_key), suffix.empty() ? ToUpper(vendor) : suffix,
                     RunSuffix(run));
}

std::vector<std::string> StepTaskKeys(std::string_view workflow_key, int64_t run, const Step& step) {
  // A step without vendors is not a fan-out and has a single key; otherwise the keys follow the
  // order of step.Vendors.
  if (step.Vendors.empty()) return {RunTaskKey(workflow_key, step.Key, run)};
  std::vector<std::string> keys;
  for (const std::string& vendor : step.Vendors)
    keys.push_back(FanTaskKey(workflow_key, step.Key, vendor, run));
  return keys;
}

}  // namespace qv::workflow
