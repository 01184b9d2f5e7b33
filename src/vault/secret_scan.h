#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/redactor.h"

// Finds credentials in free text: first the values that the vault knows, then whatever has the shape of one.
namespace qv::vault {

struct RedactedSecrets {
  std::string Text;
  // What replaced something, each once: "vault", then the kinds of platform/secretshape.
  std::vector<std::string> Hits;
  int64_t Count = 0;
};

using KnownValues = std::function<Redacted(std::string_view text)>;

// A credential found by its shape becomes "[REDACTED:<kind>]"; a private key does so as a whole.
RedactedSecrets RedactSecrets(std::string_view text);
// The same with `known` in place of Redact.
RedactedSecrets RedactSecretsWith(std::string_view text, const KnownValues& known);

struct SecretFinding {
  std::string Rule;
  std::string Excerpt;  // At most 60 characters, and never the secret.

  bool operator==(const SecretFinding&) const = default;
};

// "vault_secret" if a known value occurs, then at most one finding for each shape.
std::vector<SecretFinding> ScanSecrets(std::string_view text);

}  // namespace qv::vault
