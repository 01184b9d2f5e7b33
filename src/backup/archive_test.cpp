/*
 * Exercises the backup format from the chunk cipher up to whole archives on disk. The cipher tests
 * push random plaintext through EncWriter and DecReader in memory, where sizes and damage can be
 * placed to the byte. The archive tests build a file with WriteTestArchive, WriteLegacyArchive or
 * a bare zip writer in the fixture's temporary folder, Open it, and then check, unpack or tamper
 * with it. Some change the file or the opened Manifest between Open and the next call, which works
 * because an Archive keeps its path and manifest but no open file.
 */
#include "backup/archive.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/cipher.h"
#include "backup/testing.h"
#include "backup/writer.h"
#include "base/crypto.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/archive/gzip.h"
#include "platform/archive/writer.h"
#include "support/temp_dir.h"

namespace qv::backup {
namespace {

using ::testing::HasSubstr;

// Encrypts all of `plain` in one Write, so input above one chunk takes the path that seals chunks
// where they lie. The sink only appends, which makes the result the exact stored stream.
std::string Seal(std::string_view key, std::string_view plain) {
  std::string out;
  std::vector<size_t> sizes;
  EncWriter writer(key, [&](std::string_view chunk) {
    out += chunk;
    return Status();
  });
  EXPECT_TRUE(writer.Write(plain));
  EXPECT_TRUE(writer.Close());
  return out;
}

// Leaves key_checked at its default of false, so a first chunk that does not open is reported as a
// wrong passphrase. On failure the plaintext gathered so far is dropped with `out`.
Result<std::string> Unseal(std::string_view key, std::string_view sealed) {
  DecReader reader(key, archive::FromBytes(sealed));
  std::string out;
  TRY(archive::Copy(reader.Output(), archive::ToString(out)));
  return out;
}

const std::string kKey(32, 'k');

// Each chunk grows by a 16-byte tag. Empty input still gives 16 bytes, since Close seals an empty
// last chunk. One byte over a chunk gives 65552 + 17, and exactly three chunks give 3 * 65552 with
// no empty chunk after them, because a full chunk is held back until it is known whether more
// follows.
TEST(BackupCipherTest, ChunkSizesAtTheBoundaries) {
  struct Case {
    size_t Plain;
    size_t Sealed;
  };
  for (const Case c :
       {Case{0, 16}, Case{1, 17}, Case{65536, 65552}, Case{65537, 65552 + 17}, Case{3 * 65536, 3 * 65552}}) {
    const std::string plain = crypto::RandomBytes(c.Plain);
    const std::string sealed = Seal(kKey, plain);
    EXPECT_EQ(sealed.size(), c.Sealed) << c.Plain;
    EXPECT_EQ(Unseal(kKey, sealed).value(), plain) << c.Plain;
  }
}

TEST(BackupCipherTest, WritesInPiecesGiveTheSameStream) {
  // The nonces depend only on the chunk number, so any split of the writes gives the same bytes.
  const std::string plain = crypto::RandomBytes(200'000);
  // The 200000 bytes make three full chunks and 3392 bytes more. No multiple of 7777 in that range
  // falls on a chunk's end, so the writer has to carry a remainder from one Write to the next.
  std::string pieces;
  EncWriter writer(kKey, [&](std::string_view chunk) {
    pieces += chunk;
    return Status();
  });
  for (size_t at = 0; at < plain.size(); at += 7777) ASSERT_TRUE(writer.Write(plain.substr(at, 7777)));
  ASSERT_TRUE(writer.Close());
  // The repeated Close must add nothing: another last chunk would make `pieces` longer than the
  // stream it is compared with.
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(pieces, Seal(kKey, plain));
  EXPECT_THAT(writer.Write("x").error().Message(), "backup: write after close");
}

TEST(BackupCipherTest, DamageIsReportedAtTheChunkOutOfPlace) {
  // The stored length of a full chunk, 65536 + 16, so multiples of it cut the stream exactly
  // between chunks.
  constexpr size_t kSealed = 65552;
  const std::string sealed = Seal(kKey, crypto::RandomBytes(4 * 65536 + 100));  // Five chunks, 0 to 4.
  const auto failure = [&](const std::string& bytes) { return Unseal(kKey, bytes).error().Message(); };

  // Chunk 3 is intact but now ends the stream, so it is opened with the nonce of a last chunk,
  // while it was sealed with that of a middle one.
  EXPECT_EQ(failure(sealed.substr(0, 4 * kSealed)), "backup payload is damaged or truncated at chunk 3");
  // The last chunk is stored as 100 + 16 bytes; with 111 of them left, its tag no longer matches.
  EXPECT_EQ(failure(sealed.substr(0, sealed.size() - 5)),
            "backup payload is damaged or truncated at chunk 4");
  std::string swapped = sealed;
  // The bytes of chunk 2 now stand where chunk 1 is expected. The number is part of the nonce, so
  // the first misplaced chunk already fails.
  swapped.replace(kSealed, kSealed, sealed.substr(2 * kSealed, kSealed));
  swapped.replace(2 * kSealed, kSealed, sealed.substr(kSealed, kSealed));
  EXPECT_EQ(failure(swapped), "backup payload is damaged or truncated at chunk 1");
  const Result<std::string> wrong_key = Unseal(std::string(32, 'x'), sealed);
  EXPECT_EQ(wrong_key.error().Message(), "wrong passphrase for this backup (or the payload is damaged)");
  EXPECT_TRUE(wrong_key.Is(kErrWrongPassphrase));
  // With only the first full chunk left, the failure falls on chunk 0. There a bad key and damage
  // look the same to the reader, so even the right key gets the passphrase message.
  EXPECT_EQ(failure(sealed.substr(0, kSealed)),
            "wrong passphrase for this backup (or the payload is damaged)");
}

TEST(BackupFormatTest, PartsAndLegacyNames) {
  EXPECT_EQ(PartOf("database/x"), "database");
  EXPECT_EQ(PartOf("skill-libraries/a/b"), "skills");
  EXPECT_EQ(PartOf("results/logs/a"), "results");
  EXPECT_EQ(PartOf("env/dot-env"), "secrets");
  for (const std::string_view name : {"./db/x", "db//x", "/db/x", "db/./x"})
    EXPECT_EQ(LegacyName(name), "db/x");
  EXPECT_EQ(KeyCheck(kKey).size(), 32u);
}

// GoogleTest builds a new fixture object for each test, so every test has a TempDir object of its
// own and can reuse names such as a.zip.
class BackupArchiveTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(BackupArchiveTest, RoundTripsAndProvesEveryMember) {
  const std::string script = dir_.Write("src/run.sh", "#!/bin/sh\n", 0755);
  const std::string path =
      WriteTestArchive(dir_.Path("a.zip"), "secret-pass",
                       {{.Name = std::string(kDumpMember), .Data = "DUMP"},
                        {.Name = std::string(kSettingsMember), .Data = "[]"},
                        {.Name = "skills/run.sh", .Source = script},
                        {.Name = "results/logs/gone.log", .Source = dir_.Path("nope"), .Optional = true}});
  const Archive archive = Open(path).value();
  EXPECT_EQ(archive.Name, "a.zip");
  // Four members are given, but the source of the optional one does not exist. It is left out
  // without an error, so neither its entry nor a "results" part appears.
  EXPECT_EQ(archive.Manifest.Parts, (std::vector<std::string>{"database", "skills"}));
  ASSERT_EQ(archive.Manifest.Entries.size(), 3u);
  EXPECT_TRUE(archive.VerifyIntegrity());
  EXPECT_TRUE(archive.CheckPassphrase(Context::Background(), "wrong-pass").Is(kErrWrongPassphrase));
  ASSERT_TRUE(archive.Extract(Context::Background(), "secret-pass", dir_.Path("out")));
  EXPECT_EQ(dir_.Read("out/database/quorvantelisk.dump"), "DUMP");
  if (!os::kWindows) {
    // The script had mode 0755 and comes back as 0700, while plain data gets 0600: the owner's
    // execute bit survives, and access for group and others does not.
    EXPECT_EQ(os::Permissions(dir_.Path("out/skills/run.sh")).value(), 0700u);
    EXPECT_EQ(os::Permissions(dir_.Path("out/database/settings.json")).value(), 0600u);
  }
  EXPECT_TRUE(dir_.Exists("out/index.json"));

  // This message has no "(or the payload is damaged)", unlike the one from DecReader: the key is
  // checked against the manifest first, so the cause is certain.
  EXPECT_EQ(archive.Extract(Context::Background(), "nope-nope", dir_.Path("out2")).error().Message(),
            "wrong passphrase for this backup");
}

// A file name that is not UTF-8 is listed in the index with U+FFFD in its place; the restore still proves
// the file and writes it under the name it had. Windows keeps names in UTF-16, which cannot hold such a name,
// so this is Unix alone.
using BackupArchiveUnixTest = BackupArchiveTest;

// The two odd names differ only in bytes that are not UTF-8. With U+FFFD in their place both read
// the same in the index, so the proof also has to cope with two members listed under one name.
TEST_F(BackupArchiveUnixTest, RestoresAFileWhoseNameIsNotUtf8) {
  const std::string odd = "results/logs/r\xe9sum\xe9.log";
  const std::string path = WriteTestArchive(dir_.Path("a.zip"), "",
                                            {{.Name = std::string(kDumpMember), .Data = "DUMP"},
                                             {.Name = odd, .Data = "latin-1 name"},
                                             {.Name = "results/logs/r\xe8sum\xe8.log", .Data = "another"}});
  const Archive archive = Open(path).value();
  ASSERT_TRUE(archive.Extract(Context::Background(), "", dir_.Path("out")));
  EXPECT_EQ(dir_.Read("out/" + odd), "latin-1 name");
}

// An archive made without a passphrase opens with the empty one, whatever the restore was given.
TEST_F(BackupArchiveTest, AnUnprotectedArchiveIgnoresTheGivenPassphrase) {
  const std::string path =
      WriteTestArchive(dir_.Path("open.zip"), "", {{.Name = std::string(kDumpMember), .Data = "DUMP"}});
  const Archive archive = Open(path).value();
  EXPECT_FALSE(archive.Manifest.PassphraseProtected);
  // Both calls must give the same key, which shows that the passphrase is set aside here rather
  // than tried and refused. "short" would otherwise lead to a different key.
  EXPECT_EQ(archive.CheckPassphrase(Context::Background(), "short").value(),
            archive.CheckPassphrase(Context::Background(), "").value());
  ASSERT_TRUE(archive.Extract(Context::Background(), "any passphrase", dir_.Path("out")));
  EXPECT_EQ(dir_.Read("out/database/quorvantelisk.dump"), "DUMP");
}

// Each case gets one step further than the one before: too short, not an archive, a zip without a
// payload, then manifests with a foreign format, a newer version and broken JSON.
TEST_F(BackupArchiveTest, RefusesWhatIsNoBackup) {
  struct Case {
    std::string Content;
    std::string Error;
  };
  std::string only_manifest;
  {
    archive::Writer zip(archive::Format::kZip, archive::ToString(only_manifest));
    ASSERT_TRUE(zip.Add({.Name = "manifest.json"}, "{}"));
    ASSERT_TRUE(zip.Close());
  }
  // Uses EXPECT rather than ASSERT because a fatal GoogleTest assertion returns without a value,
  // which does not compile in a function that returns a string.
  const auto with_manifest = [](std::string manifest) {
    std::string bytes;
    archive::Writer zip(archive::Format::kZip, archive::ToString(bytes));
    EXPECT_TRUE(zip.Add({.Name = "payload.bin"}, "x", archive::Compression::kStore));
    EXPECT_TRUE(zip.Add({.Name = "manifest.json"}, manifest));
    EXPECT_TRUE(zip.Close());
    return bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"x", "not a Quorvantelisk backup: file too short"},
           {"hello, this is text", "not a Quorvantelisk backup ("},
           {only_manifest, "not a Quorvantelisk backup: manifest.json or payload.bin is missing"},
           {with_manifest(R"({"format":"other"})"), R"(not a Quorvantelisk backup (format "other"))"},
           {with_manifest(R"({"format":"quorvantelisk-backup","format_version":2})"),
            "this backup uses format v2; this build reads up to v1 — update first"},
           {with_manifest("{oops"), "manifest.json is unreadable: "},
       }) {
    const std::string path = dir_.Write("x.zip", c.Content);
    // Some expected texts are only the beginning of the message, where the rest depends on the
    // details of the failure, hence the substring match.
    EXPECT_THAT(Open(path).error().Message(), HasSubstr(c.Error)) << c.Error;
  }
  // An older version number and an unknown field are both accepted. Open also succeeds although
  // the payload is the single byte "x": it reads the manifest and leaves the payload to
  // VerifyIntegrity and Extract.
  const std::string path = dir_.Write(
      "ok.zip", with_manifest(R"({"format":"quorvantelisk-backup","format_version":0,"extra":1})"));
  EXPECT_TRUE(Open(path));
}

TEST_F(BackupArchiveTest, VerifyFindsAFlippedByte) {
  const std::string path =
      WriteTestArchive(dir_.Path("a.zip"), "secret-pass",
                       {{.Name = std::string(kDumpMember), .Data = std::string(100000, 'd')}});
  std::string bytes = dir_.Read("a.zip");
  // Opened before the byte is flipped, so the manifest is the good one, while VerifyIntegrity
  // opens the path again and meets the damaged bytes.
  const Archive archive = Open(path).value();
  bytes[bytes.size() / 4] ^= 1;  // Inside the stored payload.
  dir_.Write("a.zip", bytes);
  EXPECT_THAT(archive.VerifyIntegrity().error().Message(), HasSubstr("payload unreadable: "));

  // A payload rewritten with a consistent zip checksum is caught by the manifest.
  const std::string other =
      WriteTestArchive(dir_.Path("b.zip"), "secret-pass",
                       {{.Name = std::string(kDumpMember), .Data = std::string(100000, 'e')}});
  // Keeps the path of b.zip but takes the manifest of a.zip, so the zip itself reads without error
  // and only the comparison with the manifest can fail.
  Archive swapped = Open(other).value();
  swapped.Manifest = archive.Manifest;
  EXPECT_EQ(swapped.VerifyIntegrity().error().Message(),
            "payload checksum does not match the manifest — the file is damaged");
  // Its key check passes, so a first chunk that does not open is damage, not a wrong passphrase.
  const Status extracted = swapped.Extract(Context::Background(), "secret-pass", dir_.Path("o"));
  EXPECT_EQ(extracted.error().Message(), "payload: backup payload is damaged or truncated at chunk 0");
  EXPECT_FALSE(extracted.Is(kErrWrongPassphrase));
}

TEST_F(BackupArchiveTest, AnIterationCountFromTheFileIsBoundedAndADerivationCanBeStopped) {
  Archive archive = Open(WriteTestArchive(dir_.Path("a.zip"), "secret-pass",
                                          {{.Name = std::string(kDumpMember), .Data = "D"}}))
                        .value();
  archive.Manifest.Encryption.Iterations = 2'000'000'000;
  // Both entry points must refuse the count before deriving anything; otherwise a number taken
  // from the file would decide how long the call runs.
  for (const Status& refused : {Status(archive.CheckPassphrase(Context::Background(), "secret-pass").error()),
                                archive.Extract(Context::Background(), "secret-pass", dir_.Path("o"))}) {
    EXPECT_EQ(refused.error().Message(),
              "manifest asks for 2000000000 key-derivation iterations, more than the 6000000 that this build "
              "accepts — the file is damaged or was not written by Quorvantelisk");
  }
  // Exactly the limit is still allowed, so this call gets past the bound and only the cancelled
  // context can end it.
  archive.Manifest.Encryption.Iterations = kMaxIterations;
  const CancelScope stopped = Context::Background().WithCancel();
  stopped.Cancel();
  EXPECT_TRUE(archive.CheckPassphrase(stopped, "secret-pass").Is(kErrCanceled));
}

TEST_F(BackupArchiveTest, ExtractRefusesUnsafeMembersAndChecksTheIndex) {
  // These climb out of the destination, start at a root or a drive, or, as "a/..", resolve to the
  // destination itself and name no file in it.
  for (const std::string_view name : {"../evil", "/abs/path", "C:/x", "a/.."}) {
    EXPECT_THAT(CleanEntry(name).error().Message(), HasSubstr("unsafe path in backup: ")) << name;
  }
  // A ".." that stays inside is resolved rather than refused, and a backslash counts as a
  // separator on every platform.
  EXPECT_EQ(CleanEntry("a/./b/../c").value(), "a/c");
  EXPECT_EQ(CleanEntry("a\\b").value(), "a/b");

  const std::string evil =
      WriteTestArchive(dir_.Path("e.zip"), "secret-pass", {{.Name = "../evil", .Data = "x"}});
  EXPECT_EQ(Open(evil)->Extract(Context::Background(), "secret-pass", dir_.Path("o1")).error().Message(),
            R"(unsafe path in backup: "../evil")");
  // The destination is o1 inside the temporary folder, so "../evil" would have landed right here.
  EXPECT_FALSE(dir_.Exists("evil"));

  // A member that the index lists but whose content was written over by a later member of that name.
  const std::string lying = WriteTestArchive(
      dir_.Path("l.zip"), "secret-pass",
      {{.Name = std::string(kIndexMember), .Data = R"([{"path":"ghost","size":1,"sha256":"00"}])"}});
  // The refusal names index.json and not "ghost", so the list supplied as a member is not the one
  // the files are proved against.
  EXPECT_EQ(Open(lying)->Extract(Context::Background(), "secret-pass", dir_.Path("o2")).error().Message(),
            "index.json failed its checksum — the backup is damaged");

  const std::string ok = WriteTestArchive(dir_.Path("k.zip"), "secret-pass", {{.Name = "a", .Data = "x"}});
  CancelScope cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(Open(ok)->Extract(cancelled, "secret-pass", dir_.Path("o3")));
}

// Legacy members are moved to the current layout: "db" and the settings under "meta" end up in the
// "database" part, the host name comes from backup-info.json, and anything else is passed over.
// There is no encryption, so any passphrase is accepted and no key is given back.
TEST_F(BackupArchiveTest, ReadsLegacyArchives) {
  const std::string path = WriteLegacyArchive(
      dir_.Path("old.tar.gz"),
      {{"./db/quorvantelisk.dump", "DUMP"},
       {"meta//settings.json", "[]"},
       {"meta/backup-info.json", R"({"timestamp":"2024-05-01T10:00:00Z","hostname":"box"})"},
       {"other/file", "ignored"}});
  const Archive archive = Open(path).value();
  EXPECT_TRUE(archive.Manifest.Legacy);
  EXPECT_EQ(archive.Manifest.Host, "box");
  EXPECT_EQ(archive.Manifest.Parts, std::vector<std::string>{"database"});
  EXPECT_TRUE(archive.CheckPassphrase(Context::Background(), "anything").value() == std::nullopt);
  EXPECT_TRUE(archive.VerifyIntegrity());
  ASSERT_TRUE(archive.Extract(Context::Background(), "", dir_.Path("out")));
  EXPECT_EQ(dir_.Read("out/database/quorvantelisk.dump"), "DUMP");
  EXPECT_FALSE(dir_.Exists("out/other"));
  EXPECT_FALSE(dir_.Exists("out/index.json"));

  // The settings alone are no database.
  const std::string settings_only = WriteLegacyArchive(dir_.Path("s.tar.gz"), {{"meta/settings.json", "[]"}});
  EXPECT_EQ(Open(settings_only).error().Message(),
            "legacy archive has no db/quorvantelisk.dump — not a Quorvantelisk backup");
  // The first two bytes are the gzip signature, so the file is taken for a legacy archive and
  // fails only when it is unpacked.
  const std::string damaged = dir_.Write("d.tar.gz", std::string("\x1f\x8b") + "garbage");
  EXPECT_THAT(Open(damaged).error().Message(), HasSubstr("legacy backup unreadable: "));
}

}  // namespace
}  // namespace qv::backup
