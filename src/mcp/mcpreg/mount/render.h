#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "mcp/mcpreg/discovery/secrets.h"
#include "mcp/mcpreg/policy/policy.h"
#include "mcp/mcpreg/records.h"

// A run's servers in the form that each agent program reads. A server without an allowed tool is left out.
namespace qv::mcpreg {

inline constexpr std::string_view kReasonCannotMount = "this agent CLI cannot mount MCP servers";
inline constexpr std::string_view kReasonCodexUnlisted =
    "codex host servers could not be listed, so they cannot be switched off";

// Where Antigravity looks for servers, relative to the home folder. A run's own file takes the first.
inline constexpr std::string_view kAntigravityConfigs[] = {".gemini/config/mcp_config.json",
                                                           ".gemini/antigravity/mcp_config.json"};

struct Mounted {
  mcpreg::Server Server;
  Permissions Tools;
  Secrets Values;
};

// The secrets are in Env alone; the configuration names their variables.
struct ClaudeConfig {
  std::string File;
  StringMap<std::string> Env;
  std::vector<std::string> Disallowed;
};

ClaudeConfig RenderClaude(std::span<const Mounted> mounted);

struct Unsupported {
  std::string Server;
  std::string Reason;
};

// Args switches off each of the user's own servers and defines those that are not refused.
struct CodexConfig {
  std::vector<std::string> Args;
  StringMap<std::string> Env;
  std::vector<Unsupported> Refused;
};

CodexConfig RenderCodex(std::span<const Mounted> mounted, const std::vector<std::string>& host_servers);

// Why Codex cannot take the server; empty when it can.
std::string_view CodexRefusal(const Server& server, const std::vector<std::string>& host_servers);

// kReasonCodexUnlisted and the start of the redacted error.
std::string CodexUnlisted(const Error& error);

// This one holds the secrets themselves.
std::string RenderAntigravity(std::span<const Mounted> mounted);

}  // namespace qv::mcpreg
