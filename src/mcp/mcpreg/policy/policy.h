#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcpreg/records.h"

// The class of a tool, and which classes a run may use.
namespace qv::mcpreg {

// A new tool starts out allowed, whatever its class.
inline constexpr Policy kStartingPolicy = Policy::kAllow;

// A destructive word in the name counts first, then the preset's rule, then the tool's own hints.
ToolClass Classify(std::string_view preset, const DiscoveredTool& tool);

// Whether a task with this creator was filed by the operator from the dashboard.
bool DashboardCreated(std::string_view created_by);

// Tool names, sorted.
struct Permissions {
  std::vector<std::string> Allowed;
  std::vector<std::string> Denied;
};

// Only the allowed tools of an approved server are usable. Writing needs a task from the dashboard, and
// destroying also needs `writable_enabled`.
Permissions Effective(const std::vector<Tool>& tools, std::string_view created_by, bool writable_enabled,
                      const Server& server);
Permissions EffectiveReadOnly(const std::vector<Tool>& tools, const Server& server);

}  // namespace qv::mcpreg
