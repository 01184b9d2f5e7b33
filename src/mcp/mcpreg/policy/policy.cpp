/*
 * Gives each tool a class of harm and splits a server's tools into allowed and denied by that
 * class. Classify works from a freshly listed tool, while Effective and EffectiveReadOnly rely on
 * the class already stored in the Tool. Both of these only choose the highest class and leave the
 * filtering to AllowUpTo.
 */
#include "mcp/mcpreg/policy/policy.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "mcp/mcpreg/policy/presets.h"

namespace qv::mcpreg {
namespace {

// As at the I of "deleteIssue", the D of "item2Delete" and the T of "DROPTable".
bool StartsCamelWord(std::u32string_view name, size_t at) {
  if (at == 0 || !utf8::IsUpper(name[at])) return false;
  const char32_t before = name[at - 1];
  if (utf8::IsLower(before) || utf8::IsDigit(before)) return true;
  // In a run of capitals only the last one before a small letter starts a word: the T of
  // "DROPTable" does, the R does not.
  return utf8::IsUpper(before) && at + 1 < name.size() && utf8::IsLower(name[at + 1]);
}

// "jira_getIssue" gives "jira", "get" and "Issue".
std::vector<std::string> NameWords(std::string_view name) {
  const std::u32string runes = utf8::ToUtf32(name);
  std::string spaced;
  for (size_t at = 0; at < runes.size(); ++at) {
    if (StartsCamelWord(runes, at)) spaced += ' ';
    utf8::Append(spaced, utf8::IsLetterOrDigit(runes[at]) ? runes[at] : U' ');
  }
  return ToStrings(Fields(spaced));
}

// Whole words are compared, so "undelete" does not count.
bool DestructiveName(std::string_view name) {
  return std::ranges::any_of(NameWords(name), [](const std::string& word) {
    return IsOneOf(ToLower(word), {"delete", "remove", "destroy", "purge", "drop", "truncate"});
  });
}

Permissions AllowUpTo(ToolClass highest, const std::vector<Tool>& tools, const Server& server) {
  Permissions permissions;
  for (const Tool& tool : tools) {
    // The comparison relies on ToolClass being declared in rising order of harm.
    const bool allowed = server.Approved() && tool.Policy == Policy::kAllow && tool.Class <= highest;
    (allowed ? permissions.Allowed : permissions.Denied).push_back(tool.Name);
  }
  std::ranges::sort(permissions.Allowed);
  std::ranges::sort(permissions.Denied);
  return permissions;
}

}  // namespace

ToolClass Classify(std::string_view preset, const DiscoveredTool& tool) {
  if (DestructiveName(tool.Name)) return ToolClass::kWritable;
  // An unknown preset, one without a rule, and a rule that gives no answer all fall through to the
  // hints.
  if (const Preset* known = FindPreset(preset); known != nullptr && known->Rule != nullptr) {
    if (const auto ruled = known->Rule(tool.Name)) return *ruled;
  }
  // A tool that claims both hints is a read. One that gives neither is a write, not a read.
  if (tool.Annotations["readOnlyHint"].Bool()) return ToolClass::kRead;
  return tool.Annotations["destructiveHint"].Bool() ? ToolClass::kWritable : ToolClass::kWrite;
}

bool DashboardCreated(std::string_view created_by) {
  return IsBlank(created_by) || EqualFold(Trim(created_by), "ui");
}

Permissions Effective(const std::vector<Tool>& tools, std::string_view created_by, bool writable_enabled,
                      const Server& server) {
  // For any other creator `writable_enabled` has no effect.
  if (!DashboardCreated(created_by)) return EffectiveReadOnly(tools, server);
  return AllowUpTo(writable_enabled ? ToolClass::kWritable : ToolClass::kWrite, tools, server);
}

Permissions EffectiveReadOnly(const std::vector<Tool>& tools, const Server& server) {
  return AllowUpTo(ToolClass::kRead, tools, server);
}

}  // namespace qv::mcpreg
