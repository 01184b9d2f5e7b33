/*
 * Turns the servers of a run into the configuration of one agent program: a JSON file for Claude
 * Code and Antigravity, "-c" arguments for Codex. The three renderers walk the servers in the
 * order given and skip those that IsRendered rejects. For Claude Code and Codex, a SecretVariables
 * object collects the secrets and yields the variable names to write, and its map becomes Env at
 * the end. Antigravity's file gets the values directly.
 */
#include "mcp/mcpreg/mount/render.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/text.h"
#include "base/utf8.h"
#include "mcp/mcpreg/formats.h"
#include "vault/safe_text.h"

namespace qv::mcpreg {
namespace {

// A server that fails this is skipped whole, so its denied tools are not in Disallowed either.
bool IsRendered(const Mounted& mounted) {
  return !mounted.Tools.Allowed.empty() && IsOneOf(mounted.Server.Transport, {kHttp, kStdio});
}

bool IsHttp(const Mounted& mounted) { return mounted.Server.Transport == kHttp; }

// The secrets that the server's transport can carry, and what the configurations call them.
const StringMap<std::string>& SecretsOf(const Mounted& mounted) {
  // Anything but HTTP is taken for stdio, which holds once IsRendered has passed.
  return IsHttp(mounted) ? mounted.Values.Headers : mounted.Values.Env;
}
// Must branch as SecretsOf does, or values would land under the wrong key.
std::string_view SecretsKey(const Mounted& mounted) { return IsHttp(mounted) ? "headers" : "env"; }

// The variables that carry the secrets of all servers of a run.
class SecretVariables {
 public:
  // The variable for each of the server's secrets. A name that holds another value gets a number, or one
  // server would be sent the secret of another.
  StringMap<std::string> Add(const Mounted& mounted) {
    StringMap<std::string> names;
    for (const auto& [key, value] : SecretsOf(mounted)) {
      const std::string base = SecretEnvName(mounted.Server.Name, key);
      std::string name = base;
      // try_emplace inserts the value or returns the entry already there, so equal values share a
      // variable. If QVK_MCP_GIT_HUB_TOKEN holds "first-secret", then "second-secret" moves on to
      // QVK_MCP_GIT_HUB_TOKEN_2, and a third value to _3. The order of the servers thus decides
      // who gets a number.
      for (int n = 2; env_.try_emplace(name, value).first->second != value; ++n) {
        name = fmt::format("{}_{}", base, n);
      }
      names[key] = std::move(name);
    }
    return names;
  }

  // Moves the map out, so it has to follow the last Add.
  StringMap<std::string> Take() && { return std::move(env_); }

 private:
  StringMap<std::string> env_;
};

json::Object Launch(const Server& server) { return {{"command", server.Command}, {"args", server.Args}}; }

// Without servers this still gives a valid file, {"mcpServers":{}}.
std::string ServersFile(json::Object servers) {
  return json::Encode(json::Object{{"mcpServers", std::move(servers)}});
}

std::string TomlString(std::string_view text) {
  std::string quoted = "\"";
  for (const char32_t rune : utf8::Runes(text)) {
    if (rune == '"' || rune == '\\') quoted += '\\';
    if (rune < 0x20 || rune == 0x7F) {
      quoted += fmt::format("\\u{:04X}", static_cast<uint32_t>(rune));
    } else {
      utf8::Append(quoted, rune);
    }
  }
  return quoted + '"';
}

std::string TomlKey(std::string_view text) {
  // Bare only if Underscored finds nothing to replace: "docs" stays as it is, "my own" is quoted.
  // A raw dot would split the key in two, and TOML has no empty bare key.
  const bool bare = !text.empty() && Underscored(text, "-") == text;
  return bare ? std::string(text) : TomlString(text);
}

std::string TomlStringArray(const std::vector<std::string>& items) {
  return fmt::format("[{}]", Join(Transform(items, TomlString), ","));
}

std::string TomlTable(const StringMap<std::string>& members) {
  const auto pair = [](const auto& member) {
    return TomlString(member.first) + '=' + TomlString(member.second);
  };
  // fmt reads doubled braces as literal ones, so this prints
  // {"Hub-Token"="QVK_MCP_GIT_HUB_TOKEN"}.
  return fmt::format("{{{}}}", Join(Transform(members, pair), ","));
}

}  // namespace

ClaudeConfig RenderClaude(std::span<const Mounted> mounted) {
  json::Object servers;
  SecretVariables variables;
  std::vector<std::string> disallowed;
  for (const Mounted& one : mounted) {
    if (!IsRendered(one)) continue;
    json::Object member = IsHttp(one) ? json::Object{{"url", one.Server.URL}} : Launch(one.Server);
    member.Set("type", one.Server.Transport);
    // The file gets "${NAME}" in place of the value. A server without secrets gets no "headers" or
    // "env" member.
    for (const auto& [key, name] : variables.Add(one)) {
      member.Mutable(SecretsKey(one)).Set(key, "${" + name + "}");
    }
    servers.Set(one.Server.Name, std::move(member));
    // The file itself does not limit the tools, so the denied ones are returned by their full
    // names.
    for (const std::string& tool : one.Tools.Denied) {
      disallowed.push_back(FullToolName(one.Server.Name, tool));
    }
  }
  std::ranges::sort(disallowed);
  return {ServersFile(std::move(servers)), std::move(variables).Take(), std::move(disallowed)};
}

CodexConfig RenderCodex(std::span<const Mounted> mounted, const std::vector<std::string>& host_servers) {
  CodexConfig config;
  const auto set = [&](std::string_view server, std::string_view key, std::string_view value) {
    AppendAll(config.Args, {"-c", fmt::format("mcp_servers.{}.{}={}", TomlKey(server), key, value)});
  };
  // Sorted and without duplicates, so the same host configuration gives the same arguments.
  for (const std::string& host : SortedUnique(host_servers)) set(host, "enabled", "false");

  SecretVariables variables;
  for (const Mounted& one : mounted) {
    if (!IsRendered(one)) continue;
    const Server& server = one.Server;
    // Must come before variables.Add, so that the secrets of a refused server stay out of Env.
    if (const std::string_view reason = CodexRefusal(server, host_servers); !reason.empty()) {
      config.Refused.push_back({server.Name, std::string(reason)});
      continue;
    }
    if (IsHttp(one)) {
      set(server.Name, "url", TomlString(server.URL));
      // Only HTTP servers need variables here, as CodexRefusal turns away a stdio server with
      // secrets.
      if (!one.Values.Headers.empty()) set(server.Name, "env_http_headers", TomlTable(variables.Add(one)));
    } else {
      set(server.Name, "command", TomlString(server.Command));
      set(server.Name, "args", TomlStringArray(server.Args));
    }
    set(server.Name, "enabled_tools", TomlStringArray(one.Tools.Allowed));
  }
  config.Env = std::move(variables).Take();
  return config;
}

std::string_view CodexRefusal(const Server& server, const std::vector<std::string>& host_servers) {
  // Both would share one mcp_servers table, which RenderCodex has just switched off for the host's
  // server.
  if (Contains(host_servers, server.Name)) {
    return "the host's codex config already defines a server with this name";
  }
  if (server.Transport == kStdio && !server.Env.empty()) {
    return "codex can pass a stdio server's secrets only on the command line";
  }
  return {};
}

std::string CodexUnlisted(const Error& error) {
  return fmt::format("{}: {}", kReasonCodexUnlisted, vault::Excerpt(error.Message(), 200));
}

std::string RenderAntigravity(std::span<const Mounted> mounted) {
  json::Object servers;
  for (const Mounted& one : mounted) {
    if (!IsRendered(one)) continue;
    json::Object member = IsHttp(one) ? json::Object{{"serverUrl", one.Server.URL}} : Launch(one.Server);
    // Writes the secrets in plain text, so the file that takes this must be private.
    if (!SecretsOf(one).empty()) member.Set(SecretsKey(one), SecretsOf(one));
    member.Set("enabledTools", one.Tools.Allowed);
    servers.Set(one.Server.Name, std::move(member));
  }
  return ServersFile(std::move(servers));
}

}  // namespace qv::mcpreg
