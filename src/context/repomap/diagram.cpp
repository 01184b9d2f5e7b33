/*
 * Draws the folder tree below a root as a Mermaid flowchart, with one node for each folder and an
 * edge from its parent. The walk adds nodes as it meets folders, and stops at a fixed number so
 * that the diagram stays readable in size.
 */
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/collections.h"
#include "base/path.h"
#include "context/repomap/folders.h"
#include "context/repomap/repomap.h"
#include "os/fs.h"

namespace qv::repomap {
namespace {

constexpr int64_t kMaxNodes = 120;

// Escapes other ASCII characters as Mermaid's numeric entities, so a quote becomes #34; and cannot
// end the label. Bytes above 127 pass unchanged, which keeps UTF-8 names whole.
std::string MermaidLabel(std::string_view name) {
  std::string label;
  for (const char c : name) {
    const unsigned code = static_cast<unsigned char>(c);
    if (code > 127 || ascii::IsAlnum(c) || std::string_view(" -_.").contains(c)) {
      label += c;
    } else {
      label += fmt::format("#{};", code);
    }
  }
  return label;
}

}  // namespace

Result<Diagram> BuildMermaid(const Context& ctx, std::string_view root, std::string_view root_label) {
  TRY(ctx.Check());
  Diagram diagram{.Mermaid = "flowchart LR\n"};
  StringMap<int64_t> node_by_folder;
  const auto add_node = [&](const std::string& folder, std::string_view name) {
    const int64_t node = diagram.Stats.Nodes++;
    node_by_folder[folder] = node;
    diagram.Mermaid += fmt::format("  n{}[\"{}\"]\n", node, MermaidLabel(name));
    return node;
  };

  add_node(".", root_label);
  TRY(os::Walk(root, [&](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    if (ctx.Done()) return ctx.Err();
    if (!entry.IsDir() || IsSkippedFolder(entry.Name)) return os::WalkStep::kSkipDir;
    // The root counts as a node too. Truncated is set only when a further folder turns up, so a
    // tree of exactly 120 nodes is complete.
    if (diagram.Stats.Nodes == kMaxNodes) {
      diagram.Stats.Truncated = true;
      return os::WalkStep::kStop;
    }
    const int64_t node = add_node(entry.Relative, entry.Name);
    // The parent must already have its node, or at() fails; a top-level folder finds the root
    // under ".".
    diagram.Mermaid +=
        fmt::format("  n{} --> n{}\n", node_by_folder.at(path::kSlash.Dir(entry.Relative)), node);
    ++diagram.Stats.Edges;
    return os::WalkStep::kContinue;
  }));
  return diagram;
}

}  // namespace qv::repomap
