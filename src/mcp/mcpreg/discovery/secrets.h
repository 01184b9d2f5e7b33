#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"
#include "mcp/mcpreg/records.h"

namespace qv::mcpreg {

// Gives the value of a vault reference, if it has one. It may be called from several threads at once.
using Resolver = std::function<std::optional<std::string>(const Context& ctx, std::string_view ref)>;

// Reads the active vault.
std::optional<std::string> VaultResolver(const Context& ctx, std::string_view ref);

// The values behind a server's references, by header and by variable.
struct Secrets {
  StringMap<std::string> Headers;
  StringMap<std::string> Env;
};

// Fails on the first reference that has no value. An empty `resolve` means VaultResolver.
Result<Secrets> ResolveSecrets(const Context& ctx, const Resolver& resolve, const Server& server);

}  // namespace qv::mcpreg
