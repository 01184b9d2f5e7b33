/*
 * Covers the keyring's envelopes, retired keys and fingerprints, and the search for key files. The
 * cipher is checked against Node's, so the format is held to something other than this code's own
 * reading of it. The search test walks through the places in one temporary home, each step
 * building on the files and settings left by the one before.
 */
#include "vault/keyring.h"

#include <string>

#include <gmock/gmock.h>

#include "base/encoding.h"
#include "base/text.h"
#include "os/system.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "vault/key_files.h"

namespace qv::vault {
namespace {

using test::FailsAs;
using test::FailsWith;
using test::IsOkAnd;
using test::Must;
using testing::ElementsAre;
using testing::FieldsAre;
using testing::StartsWith;

TEST(KeyringUnixTest, AgreesWithAnIndependentCipher) {
  // Opens the envelope given as argument and answers with a new one, so a single run checks both
  // directions. It spells out the layout: after "v1:" come 12 bytes of nonce, the ciphertext and a
  // 16-byte tag, with the reference as associated data. It needs `node` to be installed.
  const std::string script = R"(
      const crypto = require('crypto'), ref = Buffer.from('global/X');
      const key = crypto.createHash('sha256').update('the key').digest();
      const sealed = Buffer.from(process.argv[1].slice(3), 'base64');
      const opener = crypto.createDecipheriv('aes-256-gcm', key, sealed.subarray(0, 12));
      opener.setAAD(ref).setAuthTag(sealed.subarray(-16));
      const value = Buffer.concat([opener.update(sealed.subarray(12, -16)), opener.final()]);
      const nonce = crypto.randomBytes(12), sealer = crypto.createCipheriv('aes-256-gcm', key, nonce).setAAD(ref);
      const answer = [nonce, sealer.update('re: ' + value), sealer.final(), sealer.getAuthTag()];
      process.stdout.write('v1:' + Buffer.concat(answer).toString('base64'));)";
  const Keyring keyring = NewKeyring("the key");
  const Sealed sealed = Must(keyring.Seal("global/X", "pässword"));
  const proc::Output node = Must(proc::Run(Context::Background(), {"node", "-e", script, sealed.Envelope}));
  EXPECT_THAT(keyring.Open("global/X", node.Stdout, 1), IsOkAnd("re: pässword")) << node.Stderr;
}

TEST(KeyringTest, RefusesWhatWasAlteredOrMoved) {
  const Keyring keyring = NewKeyring("the key");
  const std::string envelope = Must(keyring.Seal("global/X", "value")).Envelope;
  // Sealing the same value twice must differ, because the nonce is random.
  EXPECT_NE(Must(keyring.Seal("global/X", "value")).Envelope, envelope);
  EXPECT_THAT(keyring.Open("global/Y", envelope, 1),
              FailsWith("vault: cannot decrypt global/Y — wrong key or altered data"));

  std::string bytes = Must(Base64Decode(envelope.substr(3)));
  // Flips one bit in each byte in turn: 12 of nonce, 5 of ciphertext and 16 of tag. The second
  // flip restores the byte, so that exactly one is wrong at a time.
  for (char& byte : bytes) {
    byte ^= 1;
    EXPECT_THAT(keyring.Open("global/X", "v1:" + Base64Encode(bytes), 1),
                FailsWith(StartsWith("vault: cannot")));
    byte ^= 1;
  }
  EXPECT_THAT(keyring.Open("global/X", "v1:", 1), FailsWith("vault: envelope truncated"));
  EXPECT_THAT(keyring.Open("global/X", "v1:!", 1), FailsWith(StartsWith("vault: malformed envelope: ")));
  // A ring without keys still reports an unsealed value as such, since the prefix is checked
  // before the keys.
  EXPECT_THAT(Keyring().Open("global/X", "plain", 1), FailsWith("vault: value is not sealed"));
  EXPECT_THAT(Keyring().Open("global/X", envelope, 1), FailsAs(kErrNoKey));
}

TEST(KeyringTest, RetiredKeysOpenButNeverSeal) {
  // Version 0 is raised to 1, so "1:taken" collides with the current key and is kept as a bare
  // text. It shares the 0 in Versions() with "bare".
  const Keyring current = NewKeyring("new", 0, {"", "2:old", " bare ", "1:taken"});
  const Keyring retired_only = NewKeyring(" ", 1, {"2:old"});
  EXPECT_THAT(current.Versions(), ElementsAre(0, 1, 2));
  for (const char* key : {"old", "bare", "1:taken"}) {
    // Each text seals as version 1 of its own ring, but Open is told 0, so it has to find the
    // right key by trying.
    EXPECT_THAT(current.Open("r", Must(NewKeyring(key).Seal("r", "v")).Envelope, 0), IsOkAnd("v")) << key;
  }
  EXPECT_OK(retired_only.Open("r", Must(NewKeyring("old").Seal("r", "v")).Envelope, 2));
  EXPECT_THAT(retired_only.Seal("r", "v"), FailsAs(kErrNoKey));
  EXPECT_EQ(retired_only.Fingerprint(), "");
}

TEST(KeyringTest, FingerprintsNeverChange) {
  // Pinned because a changed digit would no longer match the fingerprints that operators have
  // noted.
  EXPECT_EQ(NewKeyring("the key").Fingerprint(), "5c8019b61e6a");
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea");
}

TEST(KeyFilesTest, SearchesFromTheSettingDownToTheOldPlaces) {
  test::ScopedConfig config;
  const test::TempDir home;
  const test::ScopedEnv env(os::kWindows ? "USERPROFILE" : "HOME", home.Path());
  const test::LogCapture log;
  // The file exists but is blank. It is passed over as a key, yet CreateKeyFile still refuses to
  // replace it, and its path is the default only because no candidate has text.
  const std::string shared = home.Write(".quorvantelisk/vault.key", " \n");
  EXPECT_EQ(DefaultKeyPath(), shared);
  EXPECT_EQ(DefaultFilePath(), home.Path(".quorvantelisk/vault.json.enc"));
  EXPECT_THAT(CreateKeyFile(shared), IsOkAnd(false));

  const std::string old_place = config.Root().Write("config/vault.key", "old\n");
  EXPECT_THAT(CurrentKeyText(), FieldsAre("old", old_place));
  // The second look finds the same file without warning again, as the count below shows.
  // DefaultKeyPath has moved to the old place, which now holds the only key.
  EXPECT_THAT(CurrentKeyText(), FieldsAre("old", DefaultKeyPath()));
  EXPECT_EQ(CountOf(log.Text(), "outside the shared folder"), 1u);

  // With the shared folder set explicitly, the old key no longer counts, although its file is
  // still there.
  config.Set("QUORVANTELISK_HOST_QUORVANTELISK", "~/other");
  EXPECT_THAT(CurrentKeyText(), FieldsAre("", ""));
  EXPECT_EQ(DefaultKeyPath(), home.Path("other/vault.key"));

  config.Set("VAULT_KEY_FILE", "~keys/k");
  // The folder "keys" does not exist yet; CreateKeyFile makes it.
  EXPECT_THAT(CreateKeyFile(DefaultKeyPath()), IsOkAnd(true));
  // The file ends with a newline that reading trims off.
  EXPECT_EQ(CurrentKeyText().Text + "\n", home.Read("keys/k"));

  // The key file from the last step is still in place, so this also shows that the key text
  // setting outranks it.
  config.SetEnv("VAULT_ENCRYPTION_KEY", " text ");
  config.Set("VAULT_KEY_VERSION", "3");
  EXPECT_THAT(CurrentKeyText(), FieldsAre("text", "VAULT_ENCRYPTION_KEY"));
  EXPECT_EQ(Must(KeyringFromEnv().Seal("r", "v")).KeyVersion, 3);
}

}  // namespace
}  // namespace qv::vault
