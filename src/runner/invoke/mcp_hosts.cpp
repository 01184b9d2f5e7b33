/*
 * Finds out which MCP servers the user has set up for the agent programs: Codex is asked through
 * its own command, Antigravity's configuration files are read directly. Since starting Codex is
 * slow, its last answer is kept in a cache for the whole process, under a key that changes with
 * the configuration files. ProbeMCPVendors puts both ways together into one report, in which a
 * failure at one vendor does not stop the others.
 */
#include "runner/invoke/mcp_hosts.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "backends/vendors/registry.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/catalog/models.h"
#include "platform/proc/proc.h"
#include "vault/redactor.h"

namespace qv::runner {
namespace {

using Names = std::vector<std::string>;

constexpr Duration kListingTimeout = 15s;
constexpr Duration kListingLifetime = 1min;

// The size and the time of a file that exists.
using FileStamp = std::optional<std::pair<int64_t, Time>>;

// What an answer of Codex depends on. A file that appears, vanishes, or changes its size or time
// makes the key unequal, without its content being read.
struct CodexHostKey {
  std::string Bin;
  std::string Worktree;
  FileStamp Home;
  FileStamp Project;

  bool operator==(const CodexHostKey&) const = default;
};

struct CodexListing {
  CodexHostKey Key;
  Names Servers;
  Time ListedAt;
};

struct ListedServer {
  std::string Name;

  static void Fields(auto& self, auto&& field) { field("name", self.Name); }
};

// Decodes the servers as a plain object because just their names count; what stands under a name
// is not checked.
struct AgyConfig {
  json::Object Servers;

  static void Fields(auto& self, auto&& field) { field("mcpServers", self.Servers); }
};

// An empty folder has no stamp; joined with the name, it would give a path relative to the
// worker's own directory.
FileStamp StampOf(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::nullopt;
  const auto info = os::Stat(path::Join(folder, name));
  if (!info) return std::nullopt;
  return std::pair(info->Size, info->ModTime);
}

CodexHostKey KeyOf(const AgentInvocation& invocation, const proc::Env& env) {
  // Read from the environment that Codex will get, not the worker's, so the stamp belongs to the
  // file that Codex uses. Without CODEX_HOME that is .codex/config.toml in the home folder.
  const std::string codex_home = env.Get("CODEX_HOME");
  return {
      .Bin = invocation.Backend->BinArgv0(),
      .Worktree = invocation.WorktreePath,
      .Home = codex_home.empty() ? StampOf(os::HomeDir().value_or(""), ".codex/config.toml")
                                 : StampOf(codex_home, "config.toml"),
      .Project = StampOf(invocation.WorktreePath, ".codex/config.toml"),
  };
}

Result<Names> ListCodexHostServers(const Context& ctx, const CodexHostKey& key, const proc::Env& env) {
  const proc::Argv argv{key.Bin, "mcp", "list", "--json"};
  const proc::RunOptions options{.WorkDir = key.Worktree, .Env = env};
  // The working directory matters: it is how Codex finds the project's own configuration.
  const proc::Output output = TRY(proc::Run(ctx.WithTimeout(kListingTimeout), argv, options));
  if (output.ExitCode != 0) {
    // Stderr is redacted here because the message travels on to callers, and through HostErr into
    // the probe.
    return Errorf("codex mcp list exited {}: {}", output.ExitCode, vault::Redact(Trim(output.Stderr)).Text);
  }
  const std::string_view listing = Trim(output.Stdout);
  // Codex may exit with 0 and print a sentence instead of JSON when it has no servers. That counts
  // as an empty list, while broken JSON after a bracket is an error.
  if (!listing.starts_with('[')) return Names();

  const auto servers = TRY(json::Decode<std::vector<ListedServer>>(listing).Wrap("codex mcp list"));
  Names names = Transform(servers, &ListedServer::Name);
  std::erase(names, "");
  return names;
}

Result<Names> HostServersOf(const Context& ctx, const vendors::Backend& backend) {
  if (backend.Vendor() == catalog::kGoogle) return AgyHostServers();
  // Claude Code's runs never read the user's servers.
  if (backend.Vendor() != catalog::kOpenAI) return Names();
  // Checked before the call, so a missing program gives a plain message rather than a failed
  // start.
  if (!backend.IsAvailable()) return Error("codex is not installed");
  return CodexHostServers(ctx, {.Backend = &backend});
}

}  // namespace

Result<Names> CodexHostServers(const Context& ctx, const AgentInvocation& invocation) {
  // Holds a single listing, so calls for two worktrees in turn displace each other's. The lock is
  // not held while Codex runs: calls at the same time may each ask it, and the last to finish is
  // remembered.
  static Guarded<std::optional<CodexListing>> cache;

  const proc::Env env = invocation.Backend->BuildEnv(invocation.ClaudeMode);
  const CodexHostKey key = KeyOf(invocation, env);
  // A listing made at 0s still serves at 59s, but no longer at 60s.
  if (auto last = cache.Copy(); last && last->Key == key && ctx.Now() - last->ListedAt < kListingLifetime) {
    return std::move(last->Servers);
  }
  // A failure returns here, before the cache is written, so the next call asks again.
  const Names names = TRY(ListCodexHostServers(ctx, key, env));
  *cache.Lock() = CodexListing{key, names, ctx.Now()};
  return names;
}

Result<Names> AgyHostServers() {
  const std::string home = os::HomeDir().value_or("");
  if (home.empty()) return Names();

  Names names;
  for (const std::string_view folder : {"config", "antigravity"}) {
    const std::string file = path::Join(home, ".gemini", folder, "mcp_config.json");
    const auto content = os::ReadFile(file);
    // A missing file is normal and skipped. Another read error, or a file that does not parse,
    // fails the whole listing, even if the first folder has already given names.
    if (content.Is(os::kErrNotExist)) continue;
    if (!content) return content.error();
    const AgyConfig config = TRY(json::Decode<AgyConfig>(*content).Wrap("{}", path::Base(file)));
    AppendAll(names, config.Servers.Keys());
  }
  // A server named in both files appears once.
  return SortedUnique(std::move(names));
}

std::vector<mcpreg::VendorProbe> ProbeMCPVendors(const Context& ctx) {
  std::vector<mcpreg::VendorProbe> probes;
  for (const std::string_view vendor : {catalog::kAnthropic, catalog::kOpenAI, catalog::kGoogle}) {
    const vendors::Backend& backend = vendors::Get(vendor);
    const Result<Names> servers = HostServersOf(ctx, backend);
    // Installed and HostErr are independent: a program can be present and its listing still fail,
    // which leaves HostServers empty.
    probes.push_back({
        .Vendor = backend.Vendor(),
        .Label = backend.Label(),
        .Installed = backend.IsAvailable(),
        .HostServers = servers.value_or(Names()),
        .HostErr = servers ? std::nullopt : std::optional(servers.error()),
    });
  }
  return probes;
}

}  // namespace qv::runner
