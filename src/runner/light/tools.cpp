/*
 * Builds the comma-separated lists of allowed and denied tools for research and for skills.
 */
#include "runner/light/tools.h"

#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/text.h"

namespace qv::runner::light {
namespace {

constexpr std::string_view kUsualTools = "Read,Write,Edit,Glob,Grep,Bash,WebFetch";

}  // namespace

Tools ResearchTools() { return {.Allowed = "Read,Write,Glob,Grep,WebFetch,WebSearch,Bash"}; }

Tools SkillTools(std::span<const std::string> listed) {
  std::vector<std::string_view> allowed =
      Unique(Transform(listed, [](std::string_view tool) { return Trim(tool); }));
  // Blank entries go first, so a list of nothing but blanks counts as no list.
  std::erase(allowed, "");
  if (allowed.empty()) return {.Allowed = std::string(kUsualTools)};

  std::vector<std::string_view> denied = Split(kUsualTools, ",");
  AppendAll(denied, {"MultiEdit", "NotebookEdit", "WebSearch"});
  // Listing Read and WebSearch denies Write, Edit, Glob, Grep, Bash, WebFetch, MultiEdit and
  // NotebookEdit.
  std::erase_if(denied, [&](std::string_view tool) { return Contains(allowed, tool); });
  return {.Allowed = Join(allowed, ","), .Disallowed = Join(denied, ",")};
}

}  // namespace qv::runner::light
