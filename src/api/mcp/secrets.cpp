/*
 * Checks for and writes secrets in the active vault's store for the registry's routes, without
 * handing a stored value back.
 */
#include "api/mcp/secrets.h"

#include <string>

#include "vault/service.h"

namespace qv::api::mcp {

Result<bool> HasSecret(const Context& ctx, std::string_view ref) {
  const auto secret = TRY(vault::Active()->GetStore().Get(ctx, ref));
  // An absent secret and one with an empty fingerprint both give false.
  return secret && !secret->Fingerprint.empty();
}

Status PutSecret(const Context& ctx, std::string_view ref, std::string_view value) {
  const Result<vault::Secret> stored = vault::Active()->GetStore().Put(
      ctx, {.Ref = std::string(ref), .Value = std::string(value), .CreatedBy = "mcp-import"});
  if (stored.Is(vault::kErrReadOnly)) return Error("the secrets store is not configured");
  if (!stored) return stored.error();
  return {};
}

}  // namespace qv::api::mcp
