/*
 * Turns environment variables and .env files into one Settings value. ReadSettings builds the list
 * of candidate files once and hands it to the token and URL helpers, so they search the same files
 * in the same order. A variable of the environment wins over the files, and a port that doesn't
 * parse gives way to a default instead of an error. An empty string stands for "not set"
 * throughout, so no lookup here can tell a blank variable from a missing one.
 */
#include "bridges/mcp/settings.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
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

// The first non-empty value of `name` in the .env files. A line that `vault secure` emptied sends the
// question to that file's secrets store.
std::string FromEnvFiles(const std::vector<std::string>& files, std::string_view name,
                         const StoreLookup& store) {
  for (const std::string& file : files) {
    auto values = envfile::Parse(file);
    // A candidate that yields no values is passed over, so an absent file doesn't end the search.
    if (!values) continue;
    auto found = values->find(name);
    if (found == values->end()) continue;
    if (std::string value(Trim(found->second)); !value.empty()) return value;
    // Only a line that is present but blank gets here. The store is asked before the next file is
    // opened, so an earlier file's stored value beats a later file's plain one.
    if (store) {
      if (std::string value(Trim(store(file, name))); !value.empty()) return value;
    }
  }
  return {};
}

std::string WorkerToken(const Lookup& env, const std::vector<std::string>& files, const StoreLookup& store) {
  // Both names are tried in the environment before any file is read; the files are searched for
  // the second name alone.
  for (std::string_view name : {"QUORVANTELISK_TOKEN", "INTERNAL_API_TOKEN"}) {
    if (std::string token = env(name); !token.empty()) return token;
  }
  return FromEnvFiles(files, "INTERNAL_API_TOKEN", store);
}

// The worker and the stand-in listen on loopback at the ports of the worker's .env, which moves them when
// the usual ones are taken, unless an address is given.
std::string LoopbackURL(const Lookup& env, const std::vector<std::string>& files,
                        std::string_view url_variable, std::string_view port_variable,
                        std::string_view fallback) {
  if (std::string url = env(url_variable); !url.empty()) return WithoutTrailingSlashes(url);
  std::string port = env(port_variable);
  // No store is passed, so a blank port line just moves the search on to the next file.
  if (port.empty()) port = FromEnvFiles(files, port_variable, {});
  // Accepts 1 to 65535. A variable set to "port" or 70000 ends in the fallback without a look at
  // the files.
  if (const auto number = ParseInt(port); number && *number > 0 && *number < 65536) {
    return fmt::format("http://127.0.0.1:{}", *number);
  }
  return std::string(fallback);
}

}  // namespace

bool Settings::Remote() const {
  // Any other name counts as local; the comparison is exact, so it relies on ReadSettings having
  // lower-cased the value.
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
      // Climbs before adding, so the program's own folder is left out: /x/y/bin/p gives /x/y/.env,
      // /x/.env and /.env.
      folder = path::Dir(folder);
      candidates.push_back(path::Join(folder, ".env"));
    }
  }
  return candidates;
}

Settings ReadSettings(const Lookup& env, std::string_view program, const StoreLookup& store) {
  const std::vector<std::string> files = EnvFileCandidates(env, program);
  Settings settings;
  settings.WorkerURL = LoopbackURL(env, files, "QUORVANTELISK_WORKER_URL", "WORKER_PORT", kDefaultWorkerURL);
  settings.Token = WorkerToken(env, files, store);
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
  settings.WebURL = LoopbackURL(env, files, "QUORVANTELISK_WEB_URL", "WEB_PORT", kDefaultWebURL);
  // Existence alone decides here, so this need not be the file that the token came from.
  if (const auto first =
          std::ranges::find_if(files, [](const std::string& file) { return os::IsFile(file); });
      first != files.end()) {
    settings.EnvFile = *first;
  }
  return settings;
}

}  // namespace qv::bridges::mcp
