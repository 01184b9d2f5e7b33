#pragma once

#include <string>
#include <string_view>

// The API keys that an operator pastes for Pi endpoints.
namespace qv::vendors {

// The trimmed text, or the key inside it if it is a JSON credential.
std::string NormalizePiKey(std::string_view text);

// Why the text cannot be a key; empty when it can.
std::string PiKeyShapeProblem(std::string_view key);

// Describes a key without showing it.
std::string PiKeyFingerprint(std::string_view key);

}  // namespace qv::vendors
