/*
 * Writes a backup as a zip of two members: the sealed payload and the manifest that describes it.
 * Members stream through tar, gzip and encryption into the zip, so no file is held in memory
 * whole. The payload comes first, because its size, digest, entries and parts are known only once
 * it is written, and the manifest must carry them. NewManifest prepares the fields that are known
 * beforehand, and WriteArchive fills in the rest.
 */
#include "backup/writer.h"

#include <array>
#include <optional>
#include <utility>

#include "backup/archive.h"
#include "backup/cipher.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/archive/gzip.h"
#include "platform/archive/writer.h"
#include "platform/version/version.h"

namespace qv::backup {
namespace {

struct Added {
  int64_t Size = 0;
  std::string Sha256;
};

// Streams one member into the tar, and tells what it stored.
Result<Added> AddMember(archive::Writer& tar, const Member& member) {
  const Time now = FromUnixSeconds(UnixSeconds(Clock::System().Now()));
  archive::Entry entry{.Name = member.Name, .Perm = os::kPrivateFile, .ModTime = now};
  crypto::Hasher hasher;
  // An empty Source means that the content is in Data.
  if (member.Source.empty()) {
    entry.Size = std::ssize(member.Data);
    TRY(tar.Begin(entry));
    TRY(tar.Write(member.Data));
    return Added{.Size = *entry.Size, .Sha256 = hasher.Update(member.Data).HexDigest()};
  }
  os::File file = TRY(os::File::Open(member.Source));
  const os::FileInfo info = TRY(file.Stat());
  // One execute bit is enough: 0755 & 0111 is not zero, so the entry takes the private mode used
  // for folders. The other permission bits of the file are not kept.
  if ((info.Perm & 0111) != 0) entry.Perm = os::kPrivateDir;
  entry.Size = info.Size;
  TRY(tar.Begin(entry));
  // A file that grew is stored with the length it had when it was opened.
  std::string block(archive::kBlockSize, '\0');
  int64_t left = info.Size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, std::ssize(block)));
    const size_t got = TRY(file.Read(std::span<char>(block).first(want)));
    // The tar header has already promised info.Size bytes, so a file that shrank cannot be
    // finished and fails the backup.
    if (got == 0) return Error("file changed while it was being backed up");
    const std::string_view bytes(block.data(), got);
    hasher.Update(bytes);
    TRY(tar.Write(bytes));
    left -= static_cast<int64_t>(got);
  }
  return Added{.Size = info.Size, .Sha256 = hasher.HexDigest()};
}

Result<std::vector<std::string>> WritePayload(archive::Writer& zip, std::string_view key,
                                              const std::vector<Member>& members, Manifest& manifest) {
  // Stored without compression, since gzip has already run and encrypted bytes don't shrink.
  TRY(zip.Begin(
      {.Name = std::string(kPayloadMember), .Perm = os::kPrivateFile, .ModTime = manifest.CreatedAt},
      archive::Compression::kStore));
  crypto::Hasher payload_digest;
  int64_t payload_size = 0;
  // Size and digest are taken from the sealed bytes as they enter the zip, so they can be checked
  // without the passphrase.
  EncWriter sealed(key, [&](std::string_view bytes) -> Status {
    payload_digest.Update(bytes);
    payload_size += std::ssize(bytes);
    return zip.Write(bytes);
  });
  archive::GzipWriter gzip(sealed.Input());
  archive::Writer tar(archive::Format::kTar, gzip.Input());

  std::vector<std::string> vanished;
  std::vector<IndexEntry> index;
  std::vector<std::string_view> marked;
  manifest.Entries.clear();
  for (const Member& member : members) {
    Result<Added> added = AddMember(tar, member);
    // AddMember opens the file before it begins the entry, so a missing file leaves the tar
    // untouched and can be passed over. Any other error, or a missing member that isn't optional,
    // ends the backup.
    if (!added && member.Optional && added.Is(os::kErrNotExist)) {
      vanished.push_back(member.Name);
      continue;
    }
    if (!added) return added.error().Wrap("{}", member.Name);
    index.push_back({.Path = member.Name, .Size = added->Size, .Sha256 = added->Sha256});
    // The manifest gets path and size only; the digest of each member stays in the index, inside
    // the encrypted payload.
    manifest.Entries.push_back({.Path = member.Name, .Size = added->Size});
    marked.push_back(PartOf(member.Name));
  }
  // The index goes last, when all digests are known, and lists neither itself nor the members that
  // vanished.
  TRY(AddMember(tar, {.Name = std::string(kIndexMember), .Data = json::EncodeIndented(index)}));
  // Closed from the inside out, as each layer may still pass its last bytes to the next. The
  // payload's size and digest are final only after the last of the three.
  TRY(tar.Close());
  TRY(gzip.Close());
  TRY(sealed.Close());

  manifest.Payload = {.Size = payload_size, .Sha256 = payload_digest.HexDigest()};
  manifest.Parts = CanonicalParts(marked);
  return vanished;
}

}  // namespace

Result<std::vector<std::string>> WriteArchive(std::string_view path, std::string_view key,
                                              const std::vector<Member>& members, Manifest& manifest) {
  os::File file = TRY(os::File::Create(path, os::kPrivateFile));
  archive::Writer zip(archive::Format::kZip, archive::ToFile(file));
  std::vector<std::string> vanished = TRY(WritePayload(zip, key, members, manifest));
  const std::string manifest_text = json::EncodeIndented(manifest);
  // Checked before the manifest is added, so that no backup is reported as made with a manifest
  // above the limit.
  if (manifest_text.size() > kMaxManifestBytes) {
    return Errorf("the backup lists too many files ({}): its manifest would exceed {} MiB",
                  manifest.Entries.size(), kMaxManifestBytes >> 20);
  }
  TRY(zip.Add({.Name = std::string(kManifestMember), .Perm = os::kPrivateFile, .ModTime = manifest.CreatedAt},
              manifest_text));
  TRY(zip.Close());
  // Synced before closing, so a write that fails late is returned as an error and not taken for a
  // finished backup.
  TRY(file.Sync());
  TRY(file.Close());
  return vanished;
}

// Entries, Payload and Parts are left for WriteArchive. The key itself is not stored, only the
// salt and a check value; a caller that derived the key with another count than kIterations must
// correct Iterations.
Manifest NewManifest(std::string_view salt, std::string_view key) {
  const version::Info& build = version::Current();
  return Manifest{
      .Format = std::string(kFormatName),
      .FormatVersion = kFormatVersion,
      .CreatedAt = Clock::System().Now(),
      .App = {.Semver = build.Semver, .Build = build.Build, .CITag = build.CITag},
      .Encryption = {.Kdf = "pbkdf2-sha256",
                     .Iterations = kIterations,
                     .Salt = Base64Encode(salt),
                     .Cipher = "aes-256-gcm-stream",
                     .ChunkSize = static_cast<int64_t>(kChunkSize),
                     .KeyCheck = KeyCheck(key)},
  };
}

}  // namespace qv::backup
