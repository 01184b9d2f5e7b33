/*
 * Checks the crypto functions against fixed vectors where the answer is known, and by their
 * properties where it is random. Sealing is tested by a round trip and then by damaging each byte
 * of the result. Derivation is also run on a second thread, to show that a canceled context ends
 * it early.
 */
#include "base/crypto.h"

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/regex.h"
#include "support/matchers.h"

namespace qv::crypto {
namespace {

using test::FailsAs;
using test::IsOkAnd;
using test::Must;

TEST(CryptoTest, MatchesThePublishedVectors) {
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Only the first 16 of the 64 digest bytes are compared.
  EXPECT_THAT(Sha512Hex("abc"), testing::StartsWith("ddaf35a193617abacc417349ae204131"));
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256Hex({}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HexEncode(Must(Pbkdf2Sha256(Context::Background(), "password", "salt", 2, 32))),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
  // Sixteen bytes of plaintext give 32 sealed bytes, so the 64 hex digits pin both the ciphertext
  // and the 16-byte tag behind it.
  EXPECT_EQ(HexEncode(Must(AesGcmSeal(std::string(32, '\0'), std::string(12, '\0'), std::string(16, '\0')))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(CryptoTest, Pbkdf2MatchesItsVectorsAndStopsWithItsContext) {
  struct Case {
    std::string_view Password;
    std::string_view Salt;
    int64_t Iterations;
    size_t Size;
    std::string_view Key;
  };
  // The 40-byte key is longer than one SHA-256 output of 32 bytes, so it also covers the joining
  // and cutting of blocks.
  for (const Case& c : {
           Case{"password", "salt", 1, 32,
                "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
           Case{"password", "salt", 4096, 32,
                "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
           Case{"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
                "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
           Case{"", "", 3, 16, ""},
       }) {
    const std::string key =
        Must(Pbkdf2Sha256(Context::Background(), c.Password, c.Salt, c.Iterations, c.Size));
    EXPECT_EQ(key.size(), c.Size);
    // A case without an expected key checks the length only.
    if (!c.Key.empty()) {
      EXPECT_EQ(HexEncode(key), c.Key) << c.Iterations;
    }
  }

  // A count that would take many minutes ends with the context that asked for it.
  const CancelScope scope = Context::Background().WithCancel();
  std::optional<Result<std::string>> derived;
  // Two billion still fits 31 bits, so the count passes the parameter check and the rounds really
  // start.
  std::thread deriving([&] { derived = Pbkdf2Sha256(scope, "p", "s", 2'000'000'000, 32); });
  std::this_thread::sleep_for(50ms);
  scope.Cancel();
  // The join must come before `derived` is read, because the other thread writes it without a
  // lock.
  deriving.join();
  EXPECT_THAT(*derived, FailsAs(kErrCanceled));
}

TEST(CryptoTest, AHasherGoesOnAfterADigest) {
  Hasher hasher;
  EXPECT_EQ(hasher.Update("a").HexDigest(), Sha256Hex("a"));
  // The expected digest is that of "abc", not "bc": taking a digest neither resets nor finishes
  // the state.
  EXPECT_EQ(hasher.Update("bc").HexDigest(), Sha256Hex("abc"));
}

TEST(CryptoTest, OpensOnlyWhatWasSealed) {
  const std::string key = RandomBytes(kAesKeySize);
  const std::string nonce = RandomBytes(kGcmNonceSize);
  // Sealing the empty text yields the tag alone, so the loop below still has 16 bytes to damage.
  for (std::string_view plaintext : {"", "secret"}) {
    const std::string sealed = Must(AesGcmSeal(key, nonce, plaintext, "label"));
    EXPECT_THAT(AesGcmOpen(key, nonce, sealed, "label"), IsOkAnd(plaintext));
    EXPECT_THAT(AesGcmOpen(key, nonce, sealed, "other"), FailsAs(kErrAuthentication));
    // Each `i` is used twice: to flip one bit in byte `i`, and to cut the sealed text to its first
    // `i` bytes. The cuts include lengths below the tag size, which must also fail as
    // authentication and not as some other error.
    for (size_t i = 0; i < sealed.size(); ++i) {
      std::string damaged = sealed;
      damaged[i] ^= 1;
      EXPECT_THAT(AesGcmOpen(key, nonce, damaged, "label"), FailsAs(kErrAuthentication));
      EXPECT_THAT(AesGcmOpen(key, nonce, sealed.substr(0, i), "label"), FailsAs(kErrAuthentication));
    }
  }
}

TEST(CryptoTest, RefusesBadParameters) {
  EXPECT_FALSE(AesGcmSeal("short", RandomBytes(kGcmNonceSize), "x"));
  EXPECT_FALSE(AesGcmSeal(RandomBytes(kAesKeySize), "short", "x"));
  EXPECT_FALSE(Pbkdf2Sha256(Context::Background(), "p", "s", 0, 32));
  // Cut to 32 bits, 2^32 + 1 would become 1, a valid count. The range has to be checked before any
  // narrowing.
  EXPECT_FALSE(Pbkdf2Sha256(Context::Background(), "p", "s", (int64_t{1} << 32) + 1, 32));
}

TEST(CryptoTest, DrawsUuidsAndNumbers) {
  const std::string uuid = NewUuid();
  // The fixed 4 is the version digit, and [89ab] is the digit whose top two bits hold the variant,
  // 10.
  EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").Matches(uuid));
  EXPECT_NE(uuid, NewUuid());
  EXPECT_TRUE(IsUuid(ToUpper(uuid)));
  // The second text keeps the full 36 characters, so it must be refused for its characters and not
  // for its length.
  EXPECT_FALSE(IsUuid(uuid + "0") || IsUuid("../" + uuid.substr(3)));

  std::set<uint64_t> drawn;
  for (int i = 0; i < 500; ++i) drawn.insert(RandomBelow(5));
  // The set is sorted and must match exactly, so this shows both that each value turns up and that
  // none reaches the bound. Missing one in 500 draws has a chance of about 5 × 0.8^500,
  // practically nil.
  EXPECT_THAT(drawn, testing::ElementsAre(0, 1, 2, 3, 4));
}

TEST(CryptoTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokem") || ConstantTimeEqual("", "token"));
}

}  // namespace
}  // namespace qv::crypto
