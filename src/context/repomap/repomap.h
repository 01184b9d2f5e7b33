#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/logging/logger.h"

// A quick orientation in a repository, read from its files as they lie on disk. No link is followed.
namespace qv::repomap {

struct Options {
  int64_t MaxFiles = 0;  // Below 1 means 500.
  int64_t MaxChars = 0;  // Below 1 means 4000.
  std::string Subdir;    // One that SafeSubdir refuses means the whole worktree.
  logging::Logger Log;
};

struct Map {
  std::string Text;
  int64_t Files = 0;
  int64_t Symbols = 0;
  int64_t Chars = 0;       // In bytes.
  bool Truncated = false;  // The text comes within 100 bytes of the budget.
};

// Lists the source files with their declarations, densest first. What cannot be read is left out.
Map Build(std::string_view worktree, const Options& options = {});

// The request with "/" for separators; "" when it is blank or leads out of the worktree, also through a link.
std::string SafeSubdir(std::string_view worktree, std::string_view request);

struct DiagramStats {
  int64_t Nodes = 0;
  int64_t Edges = 0;
  bool Truncated = false;

  static void Fields(auto& self, auto&& field) {
    field("nodes", self.Nodes);
    field("edges", self.Edges);
    field("truncated", self.Truncated);
  }
};

struct Diagram {
  std::string Mermaid;
  DiagramStats Stats;
};

// The first 120 folders as a flowchart. Fails at a folder that cannot be listed.
Result<Diagram> BuildMermaid(const Context& ctx, std::string_view root, std::string_view root_label);

}  // namespace qv::repomap
