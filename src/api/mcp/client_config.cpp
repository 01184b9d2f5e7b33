/*
 * Answers with the path of the MCP program, the worker's local address and a ready configuration
 * text for each supported client. ClientConfig gathers the path and the address, and Clients
 * renders them as a shell command, JSON or TOML. The texts hold a placeholder where the token
 * belongs, and the reply says only whether one is configured.
 */
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "api/mcp/handlers.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "os/process.h"
#include "platform/config/config.h"

// Shows the operator how to attach the worker's own MCP server to agent programs and editors.
namespace qv::api::mcp {
namespace {

constexpr std::string_view kProgram = "quorvantelisk-mcp";
constexpr std::string_view kTokenPlaceholder = "<INTERNAL_API_TOKEN>";

// Empty when the program is nowhere to be found.
std::string BuiltinBinary() {
  // A path named in the environment ends the search as it stands. Otherwise the worker's own
  // folder is tried, with and without .exe, and then FindProgram.
  if (std::string named = Trim(os::Getenv("QUORVANTELISK_MCP_BIN")); !named.empty()) return named;
  if (const Result<std::string> worker = os::Executable()) {
    for (const char* suffix : {"", ".exe"}) {
      std::string beside = path::Join(path::Dir(*worker), kProgram) + suffix;
      if (os::Exists(beside)) return beside;
    }
  }
  return os::FindProgram(kProgram).value_or("");
}

json::Object Client(std::string_view id, std::string_view label, std::string_view format,
                    std::string_view config) {
  return json::Object::Ordered({{"id", id}, {"label", label}, {"format", format}, {"config", config}});
}

// The clients differ in the name of the outer section: "mcpServers" for Claude Desktop, "servers"
// for Cursor and VS Code.
std::string JSONSnippet(std::string_view section, const json::Object& server) {
  return json::EncodeIndented(json::Object{{section, json::Object{{"quorvantelisk", server}}}});
}

json::Array Clients(std::string_view binary, std::string_view worker_url) {
  const json::Object env{{"QUORVANTELISK_TOKEN", kTokenPlaceholder},
                         {"QUORVANTELISK_WORKER_URL", worker_url}};
  const json::Object server{{"command", binary}, {"args", json::Array()}, {"env", env}};
  // The same server with a type added, used only for the Cursor / VS Code text.
  json::Object typed = server;
  typed.Set("type", "stdio");
  // The -- ends the options of claude itself; what follows is the command to run.
  const std::string shell = fmt::format(
      "claude mcp add quorvantelisk --env QUORVANTELISK_WORKER_URL={} --env QUORVANTELISK_TOKEN={} -- {}",
      worker_url, kTokenPlaceholder, Quoted(binary));
  const std::string toml = fmt::format(
      "[mcp_servers.quorvantelisk]\ncommand = {}\nargs = []\n\n"
      "[mcp_servers.quorvantelisk.env]\nQUORVANTELISK_WORKER_URL = {}\nQUORVANTELISK_TOKEN = {}\n",
      Quoted(binary), Quoted(worker_url), Quoted(kTokenPlaceholder));
  return {Client("claude_code", "Claude Code", "shell", shell),
          Client("claude_desktop", "Claude Desktop (claude_desktop_config.json)", "json",
                 JSONSnippet("mcpServers", server)),
          Client("cursor_vscode", "Cursor / VS Code (mcp.json)", "json", JSONSnippet("servers", typed)),
          Client("codex", "Codex (~/.codex/config.toml)", "toml", toml)};
}

}  // namespace

Reply ClientConfig(const Request&) {
  const auto settings = config::Current();
  const std::string found = BuiltinBinary();
  // The sample path keeps the texts complete when no program was found, so binary_found is taken
  // from found, not from binary.
  const std::string binary = Or(found, "/path/to/quorvantelisk-mcp");
  const std::string worker_url = fmt::format("http://127.0.0.1:{}", settings->WorkerPort);
  return WriteJSON(200, {{"binary", binary},
                         {"binary_found", !found.empty()},
                         {"worker_url", worker_url},
                         {"token_configured", !IsBlank(settings->InternalAPIToken)},
                         {"clients", Clients(binary, worker_url)}});
}

}  // namespace qv::api::mcp
