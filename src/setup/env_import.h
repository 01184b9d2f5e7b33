#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/json.h"

namespace qv::vault {
class Service;
}

// Copying the secret settings of the .env file into the vault.
namespace qv::setup {

struct ImportRequest {
  std::string Scope;              // Blank means global.
  std::vector<std::string> Keys;  // Empty means all.
  bool BlankEnvFile = false;
  bool Overwrite = false;  // Without it, nothing that the vault holds is replaced, readable or not.
  std::string Backend;

  static void Fields(auto& self, auto&& field) {
    field("scope", self.Scope);
    field("keys", self.Keys);
    field("blank_env_file", self.BlankEnvFile);
    field("overwrite", self.Overwrite);
    field("backend", self.Backend);
  }
};

struct ImportResult {
  std::string Scope;
  std::string EnvPath;
  StringSet Imported;
  StringSet Unchanged;
  std::optional<StringSet> Blanked = StringSet();  // Absent when the file could not be rewritten.
  StringSet Kept;                                  // Not blanked, because they open the database.
  StringMap<std::string> Failed;                   // Why, by key.
};

// The whole answer to the operator, with its warning.
json::Value ToJSON(const ImportResult& result);

// Fails only when the file cannot be read. The caller attaches the vault again.
Result<ImportResult> ImportEnv(const Context& ctx, const vault::Service& service,
                               const ImportRequest& request);

}  // namespace qv::setup
