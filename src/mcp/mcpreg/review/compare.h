#pragma once

#include <string>
#include <vector>

#include "base/collections.h"
#include "mcp/mcpreg/records.h"

// Compares what a server lists now (`live`) with its tool rows (`stored`) and its approved snapshot. All
// lists of names are sorted.
namespace qv::mcpreg {

struct ToolDiff {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
  std::vector<std::string> Changed;

  static void Fields(auto& self, auto&& field) {
    field("added", self.Added);
    field("removed", self.Removed);
    field("changed", self.Changed);
  }
};

ToolDiff Diff(const StringMap<std::string>& approved, const std::vector<DiscoveredTool>& live);

// The live tools whose row has another description.
std::vector<std::string> DescriptionChanges(const std::vector<Tool>& stored,
                                            const std::vector<DiscoveredTool>& live);

// What the operator has to look at.
struct Escalation {
  std::vector<std::string> Added;    // New tools that can do more than read.
  std::vector<std::string> Changed;  // Approved tools with another schema or description.

  bool Any() const { return !Added.empty() || !Changed.empty(); }
  std::vector<std::string> Names() const;
};

// Nothing escalates for a server that was never approved. Everything does for one that was approved with no
// tools, since listing none has erased which tools were denied and what they looked like.
Escalation Escalate(const std::vector<Tool>& stored, const std::vector<DiscoveredTool>& live,
                    const Server& server);

// The whole listing as it is kept for review, sorted by name.
std::vector<HeldTool> HeldTools(const std::vector<Tool>& stored, const std::vector<DiscoveredTool>& live,
                                const Server& server);

// What a run may make of a listing. While anything escalates, only the approved, unchanged tools are usable.
struct Resolution {
  std::vector<Tool> Usable;
  std::vector<HeldTool> Held;  // All the other live tools.
  Escalation Review;
};

Resolution Resolve(const std::vector<Tool>& stored, const std::vector<DiscoveredTool>& live,
                   const Server& server);

}  // namespace qv::mcpreg
