/*
 * Seals values with the current key and opens them with any key it holds. NewKeyring hashes the
 * key texts into a map by version, Seal uses the entry of the current version, and Open walks the
 * order that Candidates gives. The reference is authenticated along with the value, so Open must
 * be given the same one as Seal.
 */
#include "vault/keyring.h"

#include <algorithm>
#include <utility>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace qv::vault {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kEnvelopePrefix = "v1:";
// Operators write fingerprints down, so this never changes.
constexpr std::string_view kFingerprintLabel = "quorvantelisk-vault-key-1\0"sv;

}  // namespace

Keyring NewKeyring(std::string_view key_text, int64_t version, const std::vector<std::string>& retired) {
  Keyring keyring;
  keyring.version_ = std::max<int64_t>(version, 1);
  auto& keys = keyring.keys_;
  // A blank text adds no key but the version is still set, which is the state that NotConfigured
  // reports.
  if (!IsBlank(key_text)) keys[keyring.version_] = crypto::Sha256(key_text);

  int64_t unnumbered = -1;
  for (const std::string& written : retired) {
    const std::string_view entry = Trim(written);
    if (entry.empty()) continue;
    const auto [prefix, text, found] = Cut(entry, ":");
    const int64_t number = found ? ParseInt(prefix).value_or(0) : 0;
    // A number already in use is not overwritten; the entry is then taken whole as a bare text.
    // With current version 1, "2:old" becomes key 2 from "old", while "1:taken" gets a negative
    // number and is hashed with its prefix.
    if (number > 0 && !keys.contains(number)) {
      keys[number] = crypto::Sha256(text);
    } else {
      keys[unnumbered--] = crypto::Sha256(entry);
    }
  }
  return keyring;
}

std::vector<int64_t> Keyring::Versions() const {
  return SortedUnique(Transform(keys_, [](const auto& key) { return std::max<int64_t>(key.first, 0); }));
}

std::string Keyring::Fingerprint() const {
  if (NotConfigured()) return {};
  // The label, whose final NUL the sv suffix keeps, sets this digest apart from a plain hash of
  // the key.
  return crypto::Hasher().Update(kFingerprintLabel).Update(keys_.at(version_)).HexDigest().substr(0, 12);
}

Result<Sealed> Keyring::Seal(std::string_view ref, std::string_view value) const {
  if (NotConfigured()) return kErrNoKey;
  // Every call needs a fresh nonce, as GCM breaks down when one is repeated under the same key.
  const std::string nonce = crypto::RandomBytes(crypto::kGcmNonceSize);
  const std::string sealed =
      TRY(crypto::AesGcmSeal(keys_.at(version_), nonce, value, ref).Wrap("vault: cipher"));
  return Sealed{std::string(kEnvelopePrefix) + Base64Encode(nonce + sealed), version_};
}

Result<std::string> Keyring::Open(std::string_view ref, std::string_view envelope,
                                  int64_t key_version) const {
  const auto encoded = CutPrefix(envelope, kEnvelopePrefix);
  if (!encoded) return Error("vault: value is not sealed");
  if (keys_.empty()) return kErrNoKey;
  const std::string decoded = TRY(Base64Decode(*encoded).Wrap("vault: malformed envelope"));
  // Guards the split below: substr throws if it starts past the end.
  if (decoded.size() < crypto::kGcmNonceSize) return Error("vault: envelope truncated");

  const std::string_view nonce = std::string_view(decoded).substr(0, crypto::kGcmNonceSize);
  const std::string_view sealed = std::string_view(decoded).substr(crypto::kGcmNonceSize);
  for (const int64_t version : Candidates(key_version)) {
    // The GCM tag exposes a wrong key, so a failure just means trying the next one.
    if (Result<std::string> value = crypto::AesGcmOpen(keys_.at(version), nonce, sealed, ref)) return value;
  }
  return Errorf("vault: cannot decrypt {} — wrong key or altered data", ref);
}

std::vector<int64_t> Keyring::Candidates(int64_t key_version) const {
  std::vector<int64_t> versions = {key_version, version_};
  // Unknown versions must go, because Open looks each one up with at(). For keys -2, -1, 1 and 2,
  // current version 1 and a `key_version` of 0, the order is 1, 2, -1, -2.
  std::erase_if(versions, [this](int64_t version) { return !keys_.contains(version); });
  for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) versions.push_back(key->first);
  return Unique(std::move(versions));
}

std::string Fingerprint(std::string_view value) { return crypto::Sha256Hex(value).substr(0, 16); }

std::string GenerateKey() { return crypto::RandomHex(crypto::kAesKeySize); }

}  // namespace qv::vault
