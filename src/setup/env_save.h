#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "platform/envfile/envfile.h"

namespace qv::vault {
class Service;
}

// Saving settings: into the vault when it has a key, else into the .env file.
namespace qv::setup {

// Every list holds keys, in ascending order.
struct EnvSaveResult {
  std::vector<std::string> StoredInVault;
  std::vector<std::string> UnchangedInVault;
  std::vector<std::string> ClearedFromVault;
  std::vector<std::string> KeptInEnvFile;  // Their vault copy is out of reach when they are needed.
  std::vector<std::string> BlankedFromEnvFile;
  std::vector<std::string> IgnoredBlank;  // A form shows secrets as blank, so a blank one means "as it is".
  envfile::Values FileUpdates;
  StringMap<std::string> Failed;  // Why, by key.
};

// Changes the vault and works out what the file needs; writing `FileUpdates` and attaching the vault again
// are left to the caller.
EnvSaveResult SaveEnvVariables(const Context& ctx, const vault::Service& service, std::string_view env_path,
                               const envfile::Values& variables);

// Sets keys in the file, whose folder is created if need be.
Status WriteEnvFile(const Context& ctx, std::string_view env_path, const envfile::Values& updates);

}  // namespace qv::setup
