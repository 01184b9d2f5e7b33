#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "setup/schema.h"

// The settings as the settings page shows them: each with its source, and never a secret's value.
namespace qv::setup {

struct EnvVariable {
  SchemaEntry Entry;
  std::string Value;
  std::string_view Source;      // "vault", "file", "env", or empty when the key is not set.
  std::string_view ShadowedBy;  // "env" or "file" when a value there outranks this one.

  static void Fields(auto& self, auto&& field) {
    SchemaEntry::Fields(self.Entry, field);
    field("value", self.Value);
    field("source", self.Source);
    field("stored", !self.Source.empty());
    field("shadowed_by", self.ShadowedBy, json::kOmitEmpty);
  }
};

struct EnvView {
  std::vector<EnvVariable> Variables;
  std::string EnvPath;
  bool EnvFileExists = false;
  bool VaultConfigured = false;
  std::string VaultEnvironment;

  static void Fields(auto& self, auto&& field) {
    field("variables", self.Variables);
    field("env_path", self.EnvPath);
    field("env_file_exists", self.EnvFileExists);
    field("vault_configured", self.VaultConfigured);
    field("vault_environment", self.VaultEnvironment, json::kOmitEmpty);
  }
};

// Reads the .env file and the vault as they are now, applied or not. An unreadable file counts as empty.
EnvView ViewEnv(const Context& ctx);

// Those of `keys` that the process environment sets, which outranks every stored value. Sorted.
std::vector<std::string> ShadowedByEnvironment(std::vector<std::string> keys);

}  // namespace qv::setup
