/*
 * Wraps OpenSSL for digests, HMAC, PBKDF2, AES-256-GCM and random values, with the library's
 * contexts held by owning pointers. Wrong key or nonce sizes, bad iteration counts and failed
 * authentication come back as errors, while a failing library call otherwise throws through
 * Require(). Sealing and opening share one class that runs a message in a fixed order: key and
 * nonce, additional data, text, tag. The random identifiers and numbers are all drawn from
 * RandomBytes().
 */
#include "base/crypto.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/free_with.h"

namespace qv::crypto {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;

void Require(bool succeeded, std::string_view what) {
  if (!succeeded) throw std::runtime_error(fmt::format("crypto: {} failed", what));
}

// Never null, which OpenSSL would take for "not given" instead of "empty".
const unsigned char* Input(std::string_view bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.empty() ? "" : bytes.data());
}

unsigned char* Output(std::string& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }

// OpenSSL takes many lengths as int. 2147483647 bytes still pass; one more throws here instead of
// turning negative in the cast.
int IntSize(size_t size) {
  Require(std::in_range<int>(size), "taking 2 GiB or more at once");
  return static_cast<int>(size);
}

const EVP_MD* Method(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kMd5:
      return EVP_md5();
    case Algorithm::kSha1:
      return EVP_sha1();
    case Algorithm::kSha256:
      return EVP_sha256();
    case Algorithm::kSha512:
      return EVP_sha512();
  }
  // A value outside the cases above is undefined behaviour, so a new algorithm needs its case
  // here.
  std::unreachable();
}

// One message through AES-256-GCM, in one direction.
class Gcm {
 public:
  // The numbers are those that EVP_CipherInit_ex expects for its direction argument: 0 decrypts
  // and 1 encrypts.
  enum class Direction { kOpen = 0, kSeal = 1 };

  static Result<Gcm> Start(Direction direction, std::string_view key, std::string_view nonce,
                           std::string_view additional_data) {
    // The sizes are checked first because EVP_CipherInit_ex takes bare pointers without lengths,
    // and would read past the end of a short key or nonce.
    if (key.size() != kAesKeySize) return Errorf("cipher: invalid key size {}", key.size());
    if (nonce.size() != kGcmNonceSize) return Errorf("cipher: invalid nonce size {}", nonce.size());
    Gcm gcm;
    Require(gcm.context_ && EVP_CipherInit_ex(gcm.context_.get(), EVP_aes_256_gcm(), nullptr, Input(key),
                                              Input(nonce), std::to_underlying(direction)) == 1,
            "starting AES-GCM");
    // A null output marks the input as additional data, which is authenticated but not encrypted.
    // It has to be fed before any of the text.
    gcm.Feed(additional_data, nullptr);
    return gcm;
  }

  std::string Transform(std::string_view input) {
    // GCM works as a stream cipher, so the output is exactly as long as the input, without
    // padding.
    std::string output(input.size(), '\0');
    Feed(input, Output(output));
    return output;
  }

  std::string FinishWithTag() {
    std::string tag(kGcmTagSize, '\0');
    // The tag exists only once the message is finished, so the order of the two calls matters.
    Require(Finish() && ExchangeTag(EVP_CTRL_GCM_GET_TAG, tag), "sealing");
    return tag;
  }

  // Here the expected tag is set first, because finishing is what compares it. The tag is taken by
  // value since the control call wants a pointer to writable bytes.
  bool FinishAgainst(std::string tag) { return ExchangeTag(EVP_CTRL_GCM_SET_TAG, tag) && Finish(); }

 private:
  void Feed(std::string_view input, unsigned char* output) {
    int written = 0;
    Require(EVP_CipherUpdate(context_.get(), output, &written, Input(input), IntSize(input.size())) == 1,
            "AES-GCM");
  }

  bool ExchangeTag(int operation, std::string& tag) {
    return EVP_CIPHER_CTX_ctrl(context_.get(), operation, IntSize(tag.size()), tag.data()) == 1;
  }

  bool Finish() {
    // GCM holds no bytes back for the end, so this buffer is only there for the call's sake.
    std::array<unsigned char, EVP_MAX_BLOCK_LENGTH> unused{};
    int written = 0;
    return EVP_CipherFinal_ex(context_.get(), unused.data(), &written) == 1;
  }

  CipherContext context_{EVP_CIPHER_CTX_new()};
};

}  // namespace

struct Hasher::State {
  DigestContext Context{EVP_MD_CTX_new()};
};

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  Require(state_->Context && EVP_DigestInit_ex(state_->Context.get(), Method(algorithm), nullptr) == 1,
          "starting a digest");
}

// These are defaulted here, after State is defined, because deleting the state needs its complete
// type.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Hasher& Hasher::Update(std::string_view bytes) {
  Require(EVP_DigestUpdate(state_->Context.get(), bytes.data(), bytes.size()) == 1, "digesting");
  return *this;
}

// Finishing closes a digest context to further input, so a copy is finished instead. The hasher
// can take more bytes afterwards and be asked again. The buffer has room for the longest digest
// and is then cut to the real size, such as 32 bytes for SHA-256.
std::string Hasher::Digest() const {
  const DigestContext copy(EVP_MD_CTX_new());
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned size = 0;
  Require(copy && EVP_MD_CTX_copy_ex(copy.get(), state_->Context.get()) == 1 &&
              EVP_DigestFinal_ex(copy.get(), Output(digest), &size) == 1,
          "finishing a digest");
  digest.resize(size);
  return digest;
}

std::string Hasher::HexDigest() const { return HexEncode(Digest()); }

std::string Sha256(std::string_view bytes) { return Hasher(Algorithm::kSha256).Update(bytes).Digest(); }

std::string Md5Hex(std::string_view bytes) { return Hasher(Algorithm::kMd5).Update(bytes).HexDigest(); }
std::string Sha1Hex(std::string_view bytes) { return Hasher(Algorithm::kSha1).Update(bytes).HexDigest(); }
std::string Sha256Hex(std::string_view bytes) { return HexEncode(Sha256(bytes)); }
std::string Sha512Hex(std::string_view bytes) { return Hasher(Algorithm::kSha512).Update(bytes).HexDigest(); }

std::string HmacSha256(std::string_view key, std::string_view message) {
  std::string mac(EVP_MAX_MD_SIZE, '\0');
  unsigned size = 0;
  Require(
      HMAC(EVP_sha256(), Input(key), IntSize(key.size()), Input(message), message.size(), Output(mac), &size),
      "HMAC");
  mac.resize(size);
  return mac;
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  return HexEncode(HmacSha256(key, message));
}

// Builds the key from 32-byte blocks, each the XOR of a chain of `iterations` HMACs keyed with the
// password. A key of 40 bytes takes two blocks, 64 bytes, of which the last 24 are cut off, so the
// cost grows with the number of blocks as well as the iterations.
Result<std::string> Pbkdf2Sha256(const Context& ctx, std::string_view password, std::string_view salt,
                                 int64_t iterations, size_t key_size) {
  if (iterations < 1 || !std::in_range<int>(iterations)) {
    return Errorf("pbkdf2: invalid iteration count {}", iterations);
  }
  // Written out rather than left to PKCS5_PBKDF2_HMAC, which cannot be interrupted: a count read from a file
  // may keep a core busy for minutes.
  constexpr int64_t kRoundsBetweenChecks = 4096;
  // Counts below 4096 never reach the check inside the loop, so this is the only one they get.
  TRY(ctx.Check());
  using Mac = std::unique_ptr<EVP_MAC, FreeWith<EVP_MAC_free>>;
  using MacContext = std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>>;
  const Mac hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  Require(hmac != nullptr, "HMAC fetch");
  const MacContext mac(EVP_MAC_CTX_new(hmac.get()));
  Require(mac != nullptr, "HMAC context");
  char digest_name[] = "SHA256";
  // A size of 0 lets OpenSSL measure the name itself. The name sits in a writable array because
  // the function takes a non-const pointer.
  const std::array<OSSL_PARAM, 2> params{OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                                         OSSL_PARAM_construct_end()};
  Require(EVP_MAC_init(mac.get(), Input(password), password.size(), params.data()) == 1, "HMAC init");

  constexpr size_t kBlock = 32;
  std::string key;
  // Whole blocks are appended, so the key may overshoot by up to 31 bytes before it is cut.
  key.reserve(key_size + kBlock);
  std::array<unsigned char, kBlock> u{};
  std::array<unsigned char, kBlock> t{};
  size_t size = 0;
  for (uint32_t block = 1; key.size() < key_size; ++block) {
    // PBKDF2 numbers its blocks from 1 and appends the number to the salt as four bytes, highest
    // first: block 1 is 00 00 00 01.
    const std::array<unsigned char, 4> number{
        static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    // A null key starts again from the key already given, which is what makes each round cheap.
    Require(EVP_MAC_init(mac.get(), nullptr, 0, nullptr) == 1 &&
                EVP_MAC_update(mac.get(), Input(salt), salt.size()) == 1 &&
                EVP_MAC_update(mac.get(), number.data(), number.size()) == 1 &&
                EVP_MAC_final(mac.get(), u.data(), &size, u.size()) == 1,
            "PBKDF2");
    // The HMAC of salt and number is round 1, so the loop starts at 2 and does nothing for a
    // single iteration.
    t = u;
    for (int64_t round = 2; round <= iterations; ++round) {
      if (round % kRoundsBetweenChecks == 0) TRY(ctx.Check());
      Require(EVP_MAC_init(mac.get(), nullptr, 0, nullptr) == 1 &&
                  EVP_MAC_update(mac.get(), u.data(), u.size()) == 1 &&
                  EVP_MAC_final(mac.get(), u.data(), &size, u.size()) == 1,
              "PBKDF2");
      // `u` feeds the next round, while `t` gathers the XOR of all rounds and becomes the block.
      for (size_t i = 0; i < kBlock; ++i) t[i] ^= u[i];
    }
    key.append(reinterpret_cast<const char*>(t.data()), t.size());
  }
  key.resize(key_size);
  return key;
}

// Gives the ciphertext with the tag appended, so 10 bytes grow to 10 + kGcmTagSize. The nonce is
// not included: the caller must keep it for opening, and must not use it again with the same key.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view additional_data) {
  Gcm gcm = TRY(Gcm::Start(Gcm::Direction::kSeal, key, nonce, additional_data));
  std::string sealed = gcm.Transform(plaintext);
  sealed += gcm.FinishWithTag();
  return sealed;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view additional_data) {
  Gcm gcm = TRY(Gcm::Start(Gcm::Direction::kOpen, key, nonce, additional_data));
  // Without this check the subtraction below would wrap around. Input of exactly the tag's size is
  // valid and holds an empty text.
  if (sealed.size() < kGcmTagSize) return kErrAuthentication;
  const size_t size = sealed.size() - kGcmTagSize;
  std::string plaintext = gcm.Transform(sealed.substr(0, size));
  // Until this succeeds the plaintext is unverified, so it must not leave the function earlier.
  if (!gcm.FinishAgainst(std::string(sealed.substr(size)))) return kErrAuthentication;
  return plaintext;
}

std::string RandomBytes(size_t size) {
  std::string bytes(size, '\0');
  Require(RAND_bytes(Output(bytes), IntSize(size)) == 1, "reading the random source");
  return bytes;
}

// The argument counts random bytes, not characters: 16 bytes give 32 digits.
std::string RandomHex(size_t bytes) { return HexEncode(RandomBytes(bytes)); }

std::string RandomToken(size_t bytes) { return Base64Encode(RandomBytes(bytes), Base64::kRawURL); }

uint64_t RandomBelow(uint64_t bound) {
  // For zero, the shift below would be by all 64 bits, which is undefined, and no value could ever
  // be accepted.
  Require(bound > 0, "drawing from an empty range");
  // Drawing again when the value is too large, instead of taking a remainder, keeps it uniform.
  const uint64_t mask = std::numeric_limits<uint64_t>::max() >> std::countl_zero(bound);
  while (true) {
    uint64_t value = 0;
    for (unsigned char byte : RandomBytes(sizeof value)) value = value << 8 | byte;
    // The mask covers just the bits that `bound` needs. For 10 it is 15, so 0 to 9 are returned
    // and 10 to 15 drawn again. At least half of the draws fit, which makes two on average at
    // worst.
    if ((value & mask) < bound) return value & mask;
  }
}

std::string NewUuid() {
  std::string bytes = RandomBytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // Version 4.
  bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // The variant of RFC 4122.
  std::string uuid = HexEncode(bytes);
  // The offsets are those in the finished text and must ascend, as each counts the dashes before
  // it: 13 is 8 digits, a dash and 4 more digits.
  for (size_t dash : {8, 13, 18, 23}) uuid.insert(dash, 1, '-');
  return uuid;
}

// Accepts hexadecimal digits of either case and does not look at version or variant. A text of
// another length fails, since the comparison covers both ranges whole.
bool IsUuid(std::string_view text) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  return std::ranges::equal(
      text, kShape, [](char c, char shape) { return shape == 'x' ? ascii::IsHexDigit(c) : c == shape; });
}

// The time taken depends on the lengths but not on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(Input(a), Input(b), a.size()) == 0;
}

}  // namespace qv::crypto
