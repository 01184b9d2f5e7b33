#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/collections.h"
#include "platform/proc/env.h"

// A token reaches git as an HTTP header of one remote, through the environment, and only over HTTPS. It is
// never part of a URL, an argument or a configuration file. Any thread may call anything here.
namespace qv::gitops {

// An HTTPS URL without its user name and password; any other text as it is.
std::string CleanRemoteURL(std::string_view remote_url);

// The Authorization value that the provider expects of git.
std::string AuthHeader(std::string_view token, std::string_view provider);

// Sets the header of a remote for the life of the process, or forgets it when there is no token. Returns the
// clean URL, which is the one to give to git.
std::string RememberRemoteAuth(std::string_view remote_url, std::string_view token,
                               std::string_view provider);

// `env` with every remembered header added to the git configuration that it already carries.
proc::Env WithRemoteAuth(proc::Env env);

// Adds one setting to the git configuration that `env` carries in GIT_CONFIG_COUNT and its pairs. A count
// that is no positive number counts as none.
void AddGitConfig(proc::Env& env, std::string_view key, std::string_view value);

// What an agent needs to push by itself. The values hold the token: register them with the redactor.
struct AgentPush {
  std::string GitConfigKey;
  std::string GitConfigValue;
  StringMap<std::string> Env;
};

// Nothing without a token, or for a remote that is not HTTPS.
std::optional<AgentPush> AgentPushCredential(std::string_view remote_url, std::string_view token,
                                             std::string_view provider);

}  // namespace qv::gitops
