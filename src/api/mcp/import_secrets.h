#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"

// Moves the values that an imported server spells out into the vault. The errors are fit to be shown.
namespace qv::api::mcp {

struct SecretWrite {
  std::string Key;  // The header or the variable that it is for.
  std::string Ref;
  std::string Value;
};

struct SecretPlan {
  StringMap<std::string> HeaderRefs;
  StringMap<std::string> EnvRefs;
  std::vector<SecretWrite> Writes;
};

// A value "${NAME}" refers to that global secret, and any other gets a secret of the server's own. Writes
// nothing, and fails rather than plan to overwrite a secret.
Result<SecretPlan> PlanSecrets(const Context& ctx, std::string_view server,
                               const StringMap<std::string>& headers, const StringMap<std::string>& env);

Status CommitSecrets(const Context& ctx, const SecretPlan& plan);

}  // namespace qv::api::mcp
