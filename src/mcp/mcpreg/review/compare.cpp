/*
 * Compares a server's live listing with what was approved and decides which tools stay usable and
 * which wait for review. Escalate finds the tools that call for a review. If there are none,
 * Resolve accepts the whole listing, and otherwise it keeps the stored rows of unchanged approved
 * tools and holds the rest of the listing.
 */
#include "mcp/mcpreg/review/compare.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "base/stable_sort.h"
#include "mcp/mcpreg/formats.h"
#include "mcp/mcpreg/policy/policy.h"

namespace qv::mcpreg {
namespace {

using Rows = std::map<std::string_view, const Tool*>;

// The keys and pointers refer into `stored`, which has to outlive the result and stay unmodified.
// Of two rows with one name, the later counts.
Rows ByName(const std::vector<Tool>& stored) {
  Rows rows;
  for (const Tool& tool : stored) rows[tool.Name] = &tool;
  return rows;
}

ToolClass LiveClass(const Rows& rows, const DiscoveredTool& tool, const Server& server) {
  const Tool* row = FindOr(rows, tool.Name);
  // A stored class outranks a fresh classification, so changed hints do not move a known tool to
  // another class.
  return row != nullptr ? row->Class : Classify(server.Preset, tool);
}

bool DescriptionChanged(const Rows& rows, const DiscoveredTool& tool) {
  const Tool* row = FindOr(rows, tool.Name);
  // Rows hold descriptions in their stored form, so the live one is converted before the two are
  // compared. A tool without a row has nothing to differ from.
  return row != nullptr && row->Description != StoredDescription(tool.Description);
}

// A version that is a bare schema hash leaves it to the row to vouch for the description.
bool ToolChanged(std::string_view approved, const Rows& rows, const DiscoveredTool& tool) {
  return VersionChanged(approved, tool) || (!approved.contains(':') && DescriptionChanged(rows, tool));
}

std::vector<Tool> ApprovedTools(const Rows& rows, const std::vector<DiscoveredTool>& live,
                                const Server& server) {
  return Transform(live, [&](const DiscoveredTool& tool) {
    const Tool* row = FindOr(rows, tool.Name);
    // What the server says comes from the listing, but the policy comes from the row, so a denied
    // tool stays denied when the listing is accepted.
    return Tool{.ServerID = server.ID,
                .Name = tool.Name,
                .Description = StoredDescription(tool.Description),
                .Annotations = tool.Annotations,
                .SchemaSHA256 = tool.SchemaSHA256,
                .Class = LiveClass(rows, tool, server),
                .Policy = row != nullptr ? row->Policy : kStartingPolicy};
  });
}

}  // namespace

ToolDiff Diff(const StringMap<std::string>& approved, const std::vector<DiscoveredTool>& live) {
  ToolDiff diff;
  // What is left here after the loop was approved but is no longer listed: with a and b approved
  // and b and c live, c is added and a is removed.
  StringMap<std::string> unseen = approved;
  for (const DiscoveredTool& tool : live) {
    unseen.erase(tool.Name);
    const std::string* version = FindOrNull(approved, tool.Name);
    if (version == nullptr) {
      diff.Added.push_back(tool.Name);
    } else if (VersionChanged(*version, tool)) {
      diff.Changed.push_back(tool.Name);
    }
  }
  return {SortedUnique(std::move(diff.Added)), Keys(unseen), SortedUnique(std::move(diff.Changed))};
}

std::vector<std::string> DescriptionChanges(const std::vector<Tool>& stored,
                                            const std::vector<DiscoveredTool>& live) {
  const Rows rows = ByName(stored);
  std::vector<std::string> names;
  for (const DiscoveredTool& tool : live) {
    if (DescriptionChanged(rows, tool)) names.push_back(tool.Name);
  }
  return SortedUnique(std::move(names));
}

std::vector<std::string> Escalation::Names() const {
  std::vector<std::string> names = Added;
  AppendAll(names, Changed);
  return SortedUnique(std::move(names));
}

Escalation Escalate(const std::vector<Tool>& stored, const std::vector<DiscoveredTool>& live,
                    const Server& server) {
  // A server that was never approved has nothing to compare with, so its listing raises no review
  // here. AllowUpTo still denies its tools until it is approved.
  if (!server.ApprovedAt && server.ApprovedTools.empty()) return {};
  const Rows rows = ByName(stored);
  Escalation found;
  for (const DiscoveredTool& tool : live) {
    // A new tool that only reads passes without review, unless no approved versions are recorded
    // at all. The loop covers live tools only, so a removed one never escalates.
    if (const std::string* version = FindOrNull(server.ApprovedTools, tool.Name)) {
      if (ToolChanged(*version, rows, tool)) found.Changed.push_back(tool.Name);
    } else if (server.ApprovedTools.empty() || LiveClass(rows, tool, server) != ToolClass::kRead) {
      found.Added.push_back(tool.Name);
    }
  }
  return {SortedUnique(std::move(found.Added)), SortedUnique(std::move(found.Changed))};
}

std::vector<HeldTool> HeldTools(const std::vector<Tool>& stored, const std::vector<DiscoveredTool>& live,
                                const Server& server) {
  const Rows rows = ByName(stored);
  std::vector<HeldTool> held = Transform(live, [&](const DiscoveredTool& tool) {
    return HeldTool{tool.Name, StoredDescription(tool.Description), tool.Annotations, tool.SchemaSHA256,
                    LiveClass(rows, tool, server)};
  });
  // Being stable, the sort keeps tools of the same name in listing order.
  StableSort(held, std::less<>(), &HeldTool::Name);
  return held;
}

Resolution Resolve(const std::vector<Tool>& stored, const std::vector<DiscoveredTool>& live,
                   const Server& server) {
  Escalation review = Escalate(stored, live, server);
  if (!review.Any()) return {.Usable = ApprovedTools(ByName(stored), live, server)};

  // Trusted means approved, still listed and unchanged. With a and b approved, b changed and a new
  // reading tool c, only a stays usable: c is held along with b, though it would not have caused a
  // review by itself.
  StringSet trusted;
  for (const DiscoveredTool& tool : live) {
    if (server.ApprovedTools.contains(tool.Name)) trusted.insert(tool.Name);
  }
  for (const std::string& name : review.Changed) trusted.erase(name);

  // The stored rows are kept rather than rebuilt from the listing, so an approved tool that has no
  // row ends up held.
  std::vector<Tool> usable = stored;
  std::erase_if(usable, [&](const Tool& tool) { return !trusted.contains(tool.Name); });
  // This map points into `usable`, so it is built after the erasing and last used before `usable`
  // is moved from.
  const Rows usable_rows = ByName(usable);
  std::vector<HeldTool> held = HeldTools(stored, live, server);
  std::erase_if(held, [&](const HeldTool& tool) { return usable_rows.contains(tool.Name); });
  return {std::move(usable), std::move(held), std::move(review)};
}

}  // namespace qv::mcpreg
