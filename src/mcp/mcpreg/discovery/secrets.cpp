/*
 * Turns the vault references that a server keeps for its headers and its environment variables
 * into values, headers first, and gives up at the first one without a value.
 */
#include "mcp/mcpreg/discovery/secrets.h"

#include <utility>

#include "base/text.h"
#include "vault/service.h"

namespace qv::mcpreg {
namespace {

Result<StringMap<std::string>> ResolveAll(const Context& ctx, const Resolver& resolve,
                                          const StringMap<std::string>& refs) {
  StringMap<std::string> values;
  for (const auto& [name, ref] : refs) {
    std::optional<std::string> value = resolve ? resolve(ctx, ref) : VaultResolver(ctx, ref);
    if (!value) return Errorf("{}: secret {} is not set in the secrets store", name, ref);
    values[name] = std::move(*value);
  }
  return values;
}

}  // namespace

std::optional<std::string> VaultResolver(const Context& ctx, std::string_view ref) {
  // A failed read, a secret that is not there and an empty value all come out as nullopt, so
  // ResolveAll reports them alike as not set.
  const auto secret = vault::Active()->Get(ctx, ref).value_or(std::nullopt);
  return secret ? NilIfEmpty(secret->Value) : std::nullopt;
}

Result<Secrets> ResolveSecrets(const Context& ctx, const Resolver& resolve, const Server& server) {
  Secrets secrets;
  secrets.Headers = TRY(ResolveAll(ctx, resolve, server.Headers));
  secrets.Env = TRY(ResolveAll(ctx, resolve, server.Env));
  return secrets;
}

}  // namespace qv::mcpreg
