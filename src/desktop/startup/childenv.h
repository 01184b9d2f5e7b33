#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/startup/env.h"
#include "desktop/startup/paths.h"

// The fixed set of variables that the worker, the dashboard and the admin tool get on top of the shell's
// own environment.
namespace qv::startup {

struct ChildEnvInputs {
  const ShellPaths& Paths;
  // The shared .env's values, and those of the release and of the private cluster's postgres.env.
  const EnvValues& Values;
  const EnvValues& Release;
  const std::optional<EnvValues>& Cluster;
  uint16_t WebPort = kDefaultWebPort;
  uint16_t WorkerPort = kDefaultWorkerPort;
  std::optional<uint16_t> LocalSttPort;
  // The shell's own PATH.
  std::string Path;
};

// Keys in byte order; a later rule replaces an earlier value of its key.
EnvValues BuildChildEnv(const ChildEnvInputs& inputs);

// The three settings that point the console's dictation at the shell's own speech-to-text service.
std::vector<std::pair<std::string, std::string>> ConsoleDictationEnv(uint16_t port);

// "http://127.0.0.1:<port>/v1", the address of that service.
std::string LocalSttUrl(uint16_t port);

// The environment as logged: "KEY=value" joined by blanks, a secret's value written "[redacted]".
std::string ChildEnvLogText(const EnvValues& env);

}  // namespace qv::startup
