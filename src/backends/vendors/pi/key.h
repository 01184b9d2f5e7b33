#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

// The API keys that an operator pastes for Pi endpoints.
namespace qv::vendors {

// The trimmed text, or the key inside it if it is a JSON credential.
std::string NormalizePiKey(std::string_view text);

// The normalised key that an endpoint's APIKeyRef names: from the environment or the .env file, else from the
// vault. Nothing for a blank name, and when the vault cannot be read.
std::optional<std::string> ResolvePiKey(const Context& ctx, std::string_view name);

// Why the text cannot be a key; empty when it can.
std::string PiKeyShapeProblem(std::string_view key);

// Describes a key without showing it.
std::string PiKeyFingerprint(std::string_view key);

}  // namespace qv::vendors
