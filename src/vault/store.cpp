/*
 * Readies a secret for storage, rejecting a bad reference or an empty value before any sealing;
 * the plaintext stays in Value beside the new envelope.
 */
#include "vault/store.h"

#include <utility>

#include "vault/keyring.h"
#include "vault/ref.h"

namespace qv::vault {

Result<Secret> Prepare(Secret secret, const Keyring& keyring) {
  const Ref ref = TRY(ParseRef(secret.Ref));
  if (secret.Value.empty()) {
    return Error("vault: refusing to store an empty value — use delete to remove a secret");
  }
  // Must come before Seal, which is given the canonical reference: " vault:global/A_B" is sealed
  // as "global/A_B".
  secret.Ref = ref.String();
  secret.Scope = ref.Scope;
  secret.Name = ref.Name;
  secret.Environment = ref.Environment();
  secret.Fingerprint = Fingerprint(secret.Value);

  Sealed sealed = TRY(keyring.Seal(secret.Ref, secret.Value));
  secret.ValueEnc = std::move(sealed.Envelope);
  secret.KeyVersion = sealed.KeyVersion;
  return secret;
}

}  // namespace qv::vault
