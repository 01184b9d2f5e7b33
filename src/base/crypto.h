// Digests, authenticated encryption and randomness. Keys, digests and ciphertexts are raw bytes in
// `std::string` unless a name says "Hex". A failure of the library or of the system's random source
// throws: nothing can safely go on after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace qv::crypto {

// MD5 and SHA-1 are for fingerprints whose form is fixed elsewhere, never for security.
enum class Algorithm { kMd5, kSha1, kSha256, kSha512 };

// Digests input that arrives in pieces.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm = Algorithm::kSha256);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  Hasher& Update(std::string_view bytes);

  // The digest of everything so far; more may be added afterwards.
  std::string Digest() const;
  std::string HexDigest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256(std::string_view bytes);

std::string Md5Hex(std::string_view bytes);
std::string Sha1Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);
std::string Sha512Hex(std::string_view bytes);

std::string HmacSha256(std::string_view key, std::string_view message);
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// Fails when `iterations` is not positive or does not fit 31 bits. The derivation looks at the context
// every few thousand rounds and fails with its error once it has ended.
Result<std::string> Pbkdf2Sha256(const Context& ctx, std::string_view password, std::string_view salt,
                                 int64_t iterations, size_t key_size);

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

inline constexpr ErrorKind kErrAuthentication{"cipher: message authentication failed"};

// AES-256-GCM. The sealed form is the ciphertext followed by the tag. A nonce must never be used twice
// with one key. Both fail on a key or nonce of the wrong size; opening fails with `kErrAuthentication`
// when the key, the nonce, the sealed bytes or the additional data are not those of the sealing.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view additional_data = {});
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view additional_data = {});

// From the cryptographic random source. `RandomHex` gives two digits a byte, and `RandomToken` is
// unpadded URL-safe Base64.
std::string RandomBytes(size_t size);
std::string RandomHex(size_t bytes);
std::string RandomToken(size_t bytes);

// Uniform in [0, bound); `bound` must be positive.
uint64_t RandomBelow(uint64_t bound);

// A random (version 4) UUID in its lower-case text form.
std::string NewUuid();

// Whether `text` is 8-4-4-4-12 hexadecimal digits of either case.
bool IsUuid(std::string_view text);

// Takes a time that depends on the lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qv::crypto
