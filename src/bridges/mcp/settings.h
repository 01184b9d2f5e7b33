#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What quorvantelisk-mcp is told by its environment, read once at start.
namespace qv::bridges::mcp {

inline constexpr std::string_view kDefaultWorkerURL = "http://localhost:8000";
inline constexpr std::string_view kDefaultWebURL = "http://localhost:3200";
inline constexpr int kDefaultPort = 8900;
inline constexpr std::string_view kAllowedHostsVariable = "QUORVANTELISK_MCP_ALLOWED_HOSTS";

struct Settings {
  std::string WorkerURL{kDefaultWorkerURL};
  std::string Token;
  std::string Agent;
  std::string RepoID;
  std::string AssistantSession;
  std::string Transport = "stdio";
  std::string Host = "127.0.0.1";
  int Port = kDefaultPort;
  // Names besides loopback's and the listening address by which peers reach the HTTP transport.
  std::vector<std::string> AllowedHosts;
  std::string WebURL{kDefaultWebURL};
  // The first of the .env files that exists, or empty: what a refusal for want of a token names.
  std::string EnvFile;

  // Serving remote peers over streamable HTTP, under any of the transport's three names.
  bool Remote() const;
  // Inside the Ask Agent panel, where side effects become proposals.
  bool AskPanel() const { return !AssistantSession.empty() && !Remote(); }
};

// A variable's trimmed value, empty when it is unset or blank.
using Lookup = std::function<std::string(std::string_view name)>;

// A setting that the secrets store of a state folder holds, given that folder's .env file; empty when the
// store does not give it. `vault secure` moves the token there and leaves its line in the file empty.
using StoreLookup = std::function<std::string(std::string_view env_file, std::string_view name)>;

// `program` is the path of this program, or empty when it is not known. Without `store` a moved token is
// not looked for.
Settings ReadSettings(const Lookup& env, std::string_view program, const StoreLookup& store = {});

// Asks the admin program beside `program`, else the one on PATH, as scripts/start does. `env` gives the
// environment that it runs in.
StoreLookup AdminStore(const Lookup& env, std::string_view program);

// The .env files that may hold the worker's token, first one first.
std::vector<std::string> EnvFileCandidates(const Lookup& env, std::string_view program);

// The variable of this process, trimmed.
std::string ProcessEnv(std::string_view name);

}  // namespace qv::bridges::mcp
