#include "bridges/mcp/settings.h"

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "platform/envfile/envfile.h"

namespace qv::bridges::mcp {
namespace {

std::string EnvOr(const Lookup& env, std::string_view name, std::string_view fallback) {
  std::string value = env(name);
  return value.empty() ? std::string(fallback) : value;
}

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string WorkerToken(const Lookup& env, std::string_view program) {
  for (std::string_view name : {"QUORVANTELISK_TOKEN", "INTERNAL_API_TOKEN"}) {
    if (std::string token = env(name); !token.empty()) return token;
  }
  for (const std::string& candidate : EnvFileCandidates(env, program)) {
    auto values = envfile::Parse(candidate);
    if (!values) continue;
    auto found = values->find("INTERNAL_API_TOKEN");
    if (found == values->end()) continue;
    if (std::string token(Trim(found->second)); !token.empty()) return token;
  }
  return {};
}

}  // namespace

bool Settings::Remote() const {
  return Transport == "sse" || Transport == "http" || Transport == "streamable-http";
}

std::string ProcessEnv(std::string_view name) { return std::string(Trim(os::Getenv(name))); }

std::vector<std::string> EnvFileCandidates(const Lookup& env, std::string_view program) {
  std::vector<std::string> candidates;
  if (std::string file = env("QUORVANTELISK_ENV_FILE"); !file.empty()) candidates.push_back(file);
  if (std::string root = env("QUORVANTELISK_ROOT"); !root.empty())
    candidates.push_back(path::Join(root, ".env"));
  if (!program.empty()) {
    std::string folder = path::Dir(program);
    for (int up = 0; up < 3; ++up) {
      folder = path::Dir(folder);
      candidates.push_back(path::Join(folder, ".env"));
    }
  }
  return candidates;
}

Settings ReadSettings(const Lookup& env, std::string_view program) {
  Settings settings;
  settings.WorkerURL = WithoutTrailingSlashes(EnvOr(env, "QUORVANTELISK_WORKER_URL", kDefaultWorkerURL));
  settings.Token = WorkerToken(env, program);
  settings.Agent = env("QUORVANTELISK_AGENT");
  settings.RepoID = env("QUORVANTELISK_REPO_ID");
  settings.AssistantSession = env("QUORVANTELISK_ASSISTANT_SESSION");
  settings.Transport = ToLower(EnvOr(env, "QUORVANTELISK_MCP_TRANSPORT", "stdio"));
  settings.Host = EnvOr(env, "QUORVANTELISK_MCP_HOST", "127.0.0.1");
  const auto port = ParseInt(env("QUORVANTELISK_MCP_PORT"));
  settings.Port = port && *port > 0 && *port < 65536 ? static_cast<int>(*port) : kDefaultPort;
  for (std::string_view name : Split(env(kAllowedHostsVariable), ",")) {
    if (!IsBlank(name)) settings.AllowedHosts.emplace_back(Trim(name));
  }
  settings.WebURL = WithoutTrailingSlashes(EnvOr(env, "QUORVANTELISK_WEB_URL", kDefaultWebURL));
  return settings;
}

}  // namespace qv::bridges::mcp
