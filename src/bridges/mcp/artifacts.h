#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "bridges/mcp/bridge.h"

namespace qv::bridges::mcp {

inline constexpr int64_t kMaxArtifactBytes = int64_t{5} << 20;

struct ArtifactSaveArgs {
  std::string Path;
  std::optional<std::string> Kind;
  std::optional<std::string> Title;
  std::optional<bool> Primary;
  std::optional<std::string> TaskKey;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("kind", self.Kind);
    field("title", self.Title);
    field("primary", self.Primary);
    field("task_key", self.TaskKey);
  }
};

// Files a file of the working folder under the agent's own task (TASK_KEY, read at each call). Nothing is
// sent for a file outside the folder, a credentials file, a non-regular file or one over 5 MiB.
ToolResult SaveArtifact(const Bridge& bridge, const Context& ctx, const ArtifactSaveArgs& args);

}  // namespace qv::bridges::mcp
