#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::vault {

inline constexpr ErrorKind kErrNoKey{
    "vault: no encryption key configured (set VAULT_ENCRYPTION_KEY or VAULT_KEY_FILE)"};

struct Sealed {
  // "v1:" and the Base64 of nonce, AES-256-GCM ciphertext and tag.
  std::string Envelope;
  int64_t KeyVersion = 0;
};

// The current key and the retired ones, which still open what they sealed. Immutable.
class Keyring {
 public:
  // No keys, and version 0.
  Keyring() = default;

  int64_t Version() const { return version_; }
  // Whether there is no current key. Retired keys may still open values.
  bool NotConfigured() const { return !keys_.contains(version_); }
  // Ascending, with one 0 for all the retired keys that have no number.
  std::vector<int64_t> Versions() const;
  // Twelve digits that name the current key without revealing it; empty without one.
  std::string Fingerprint() const;

  // An envelope opens only under the canonical reference that it was sealed for.
  Result<Sealed> Seal(std::string_view ref, std::string_view value) const;
  // Tries every key, that of `key_version` first.
  Result<std::string> Open(std::string_view ref, std::string_view envelope, int64_t key_version) const;

 private:
  friend Keyring NewKeyring(std::string_view, int64_t, const std::vector<std::string>&);

  std::vector<int64_t> Candidates(int64_t key_version) const;

  int64_t version_ = 0;
  std::map<int64_t, std::string> keys_;  // Those without a number count down from -1.
};

// A key is the SHA-256 of its text. A version below 1 counts as 1. A retired entry is "<version>:<text>" or
// a bare text.
Keyring NewKeyring(std::string_view key_text, int64_t version = 1,
                   const std::vector<std::string>& retired = {});

// Sixteen digits that tell whether a value has changed.
std::string Fingerprint(std::string_view value);

// A fresh key text: 32 random bytes in hexadecimal.
std::string GenerateKey();

}  // namespace qv::vault
