#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

// Where quorvantelisk-acp finds its instance: acp.json in the user's configuration folder, under the
// environment's overrides.
namespace qv::bridges::acp {

// A variable's value as the environment gives it.
using Lookup = std::function<std::string(std::string_view name)>;

inline constexpr std::string_view kExampleURL = "https://quorvantelisk.example.com";

struct Config {
  std::string InstanceURL;
  std::string Token;

  bool Complete() const;
  // Never shows the token.
  std::string String() const;

  static void Fields(auto& self, auto&& field) {
    field("instance_url", self.InstanceURL);
    field("token", self.Token);
  }
};

Result<std::string> ConfigPath();

// A missing file is an empty record; QUORVANTELISK_ACP_URL and QUORVANTELISK_ACP_TOKEN override it when not
// blank. `path` may be empty.
Result<Config> LoadConfig(std::string_view path, const Lookup& env);

// Replaces the file atomically, for its owner alone.
Status SaveConfig(std::string_view path, const Config& config);

// The address as it is stored, or why it cannot be: plain http only to this machine or a Tailscale name.
Result<std::string> NormalizeInstanceURL(std::string_view text);
bool PrivateHost(std::string_view host);

}  // namespace qv::bridges::acp
