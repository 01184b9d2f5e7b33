#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

// The configuration keys that the settings page edits, and where each may be kept.
namespace qv::setup {

struct SchemaEntry {
  std::string_view Key;
  std::string_view Group;
  std::string_view Label;
  std::string_view Type = "string";  // Or "path", "number", "boolean", "url".
  bool Secret = false;               // Its value is never shown.
  bool Restart = false;              // A change takes effect at the next start.
  std::string_view Hint;

  static void Fields(auto& self, auto&& field) {
    field("key", self.Key);
    field("group", self.Group);
    field("label", self.Label);
    field("type", self.Type);
    field("secret", self.Secret);
    field("restart", self.Restart, json::kOmitEmpty);
    field("hint", self.Hint, json::kOmitEmpty);
  }
};

// In display order.
std::span<const SchemaEntry> Schema();
// Null for a key outside the schema.
const SchemaEntry* FindSchemaEntry(std::string_view key);

// The schema's secret keys in its order; the second adds INTERNAL_API_TOKEN.
std::vector<std::string> SecretEnvKeys();
std::vector<std::string> SecureEnvKeys();
// Every schema key, INTERNAL_API_TOKEN, then the agent vendors' key names, each once: what a launcher may
// take over from the vault.
std::vector<std::string> ExportableEnvKeys();

// Whether the key is needed before the vault is open, and so never lives in it.
bool BootstrapKey(std::string_view key);
// Whether the key is needed before the database is open, and so belongs in the vault's file tier.
bool FileTierKey(std::string_view key);
// Whether the key opens the database while its copy in `tier` is out of reach until then.
bool MustKeepInEnvFile(std::string_view key, std::string_view tier);

}  // namespace qv::setup
