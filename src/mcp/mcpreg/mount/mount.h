#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sync.h"
#include "mcp/mcpreg/discovery/secrets.h"
#include "mcp/mcpreg/mount/audit.h"  // IWYU pragma: export
#include "mcp/mcpreg/records.h"

namespace qv::db {
class Pool;
}

// Decides which servers and tools one agent process may use, and hands that to its program.
namespace qv::mcpreg {

inline constexpr std::string_view kModeRepo = "repo";
inline constexpr std::string_view kModeNone = "none";

inline constexpr std::string_view kEventServersMounted = "mcp_servers_mounted";
inline constexpr std::string_view kEventServerUnavailable = "mcp_server_unavailable";
inline constexpr std::string_view kEventServerHeld = "mcp_server_held";
inline constexpr std::string_view kEventUnsupportedVendor = "mcp_unsupported_vendor";

struct Request {
  db::Pool* Pool = nullptr;  // Without it the registry is neither read nor written.
  int64_t RepoID = 0;
  std::string TaskKey;  // Claude Code's file is "<key>.mcp.json", unless that name is taken.
  std::string CreatedBy;
  std::string Mode;  // kModeNone mounts no server, but still shuts out the user's own.
  bool ReadOnly = false;
  std::string Vendor;
  std::string LogDir;  // For Claude Code's file. Empty means the temporary folder.
  bool WritableEnabled = false;
  Resolver Resolve;
  // Takes the place of discovery and of its cache. Called for all servers at once, on a thread each.
  std::function<Result<std::vector<DiscoveredTool>>(const Context&, const Server&)> Rediscover;
  // Lists the servers of the user's own Codex configuration.
  std::function<Result<std::vector<std::string>>(const Context&)> CodexHostServers;
  std::string Home;                   // What a private home mirrors. Empty means the user's.
  std::vector<std::string> HideHome;  // Relative paths. Any at all give every vendor a private home.
  Duration Budget{};                  // For the discovery of all servers. Zero means 10 s.
  std::optional<std::vector<RunServer>> Servers;  // Takes the place of the repository's servers.
};

struct Event {
  std::string Type;
  json::Object Payload;
};

// The MCP configuration of one agent process. What it put on disk goes with it.
struct Mount {
  std::string ConfigPath;               // For Claude Code, as is Disallowed.
  std::vector<std::string> Disallowed;  // Full tool names, sorted.
  std::vector<std::string> ExtraArgs;   // For Codex.
  std::string Home;                     // The process's HOME, unless empty.
  StringMap<std::string> Env;           // Secrets that the configuration refers to by name.
  std::string PromptNote;
  std::vector<Event> Events;  // For the caller to publish, in this order.
  RunTools Tools;
  std::vector<Hold> Scratch;  // Each removes a file or a folder.

  bool HasServers() const { return !Tools.Classes.empty(); }

  std::vector<Call> Audit(std::span<const std::string_view> lines, std::optional<Time> since) const {
    return AuditCalls(Tools, lines, since);
  }

  // Removes the files and folders now.
  void Cleanup() { Scratch.clear(); }
};

// Fails only when the configuration or the private home cannot be written. A server that is unreachable,
// held or unsupported is left out, and reported in Events and PromptNote.
Result<Mount> Prepare(const Context& ctx, const Request& request);

}  // namespace qv::mcpreg
