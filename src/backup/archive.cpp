/*
 * Reads, checks and unpacks backup archives. Open looks at the first bytes to tell a gzip archive
 * of the legacy kind from a zip holding a manifest and a payload, and keeps the path and the
 * manifest; the later calls open the file again from that path. VerifyIntegrity needs no
 * passphrase, as it digests the payload as stored, while Extract derives the key, then decrypts,
 * unzips and unpacks in one stream and compares digests at the end.
 */
#include "backup/archive.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "backup/cipher.h"
#include "backup/legacy.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "platform/archive/gzip.h"
#include "platform/archive/reader.h"

namespace qv::backup {
namespace {

constexpr std::string_view kMissingMember =
    "not a Quorvantelisk backup: manifest.json or payload.bin is missing";
constexpr std::string_view kChecksumMismatch =
    "payload checksum does not match the manifest — the file is damaged";

Error NotZip(const Error& cause) { return Errorf("not a Quorvantelisk backup ({})", cause); }

// Walks the whole zip, since the payload may come before or after the manifest. The first manifest
// counts, and a later one of the same name is ignored.
Result<Manifest> ReadManifest(std::string_view path) {
  Result<archive::Reader> zip = archive::Reader::OpenZipFile(path);
  if (!zip) return NotZip(zip.error());
  bool has_payload = false;
  std::optional<Result<std::string>> manifest_text;
  for (bool first = true;; first = false) {
    Result<std::optional<archive::Entry>> entry = zip->Next();
    // A failure on the very first entry means that the file is no zip at all; a later one is
    // passed on as it is, since the file did begin as one.
    if (!entry && first) return NotZip(entry.error());
    if (!entry) return entry.error();
    if (!*entry) break;
    if ((*entry)->Name == kPayloadMember) has_payload = true;
    if ((*entry)->Name == kManifestMember && !manifest_text) {
      // A longer manifest is cut here and fails to decode.
      std::string text;
      std::array<char, archive::kBlockSize> block{};
      Status read = {};
      // Bounds the memory that a manifest can take: the last block is trimmed so that the text
      // holds at most kMaxManifestBytes.
      while (text.size() < kMaxManifestBytes) {
        const Result<size_t> got = zip->Read(block);
        if (!got) {
          read = got.error();
          break;
        }
        if (*got == 0) break;
        text.append(block.data(), std::min(*got, kMaxManifestBytes - text.size()));
      }
      // A read error is kept and not returned at once, so that a missing payload, known only after
      // the walk, is reported ahead of it.
      manifest_text = read ? Result<std::string>(std::move(text)) : Result<std::string>(read.error());
    }
  }
  if (!has_payload || !manifest_text) return Error(std::string(kMissingMember));
  const std::string text = TRY(std::move(*manifest_text));
  Result<Manifest> manifest = json::DecodeFirst<Manifest>(text);
  if (!manifest) return Errorf("manifest.json is unreadable: {}", manifest.error());
  if (manifest->Format != kFormatName) {
    return Errorf("not a Quorvantelisk backup (format {})", Quoted(manifest->Format));
  }
  // Only newer formats are refused; an older version number passes.
  if (manifest->FormatVersion > kFormatVersion) {
    return Errorf("this backup uses format v{}; this build reads up to v{} — update first",
                  manifest->FormatVersion, kFormatVersion);
  }
  // Set whatever the text held, because the later calls choose the legacy path by this flag and
  // this file is a zip.
  manifest->Legacy = false;
  return manifest;
}

// Opens the payload member of a file that Open has seen; the file may have been replaced since.
Result<archive::Reader> OpenPayload(std::string_view path) {
  archive::Reader zip = TRY(archive::Reader::OpenZipFile(path));
  Result<archive::Entry> payload = zip.Find(kPayloadMember);
  if (payload.Is(archive::kErrNoMember)) return Error(std::string(kMissingMember));
  TRY(payload);
  return zip;
}

// Passes bytes on and digests them as they go by.
archive::Source Digesting(archive::Source from, crypto::Hasher& hasher, int64_t& count) {
  return [from = std::move(from), &hasher, &count](std::span<char> buffer) -> Result<size_t> {
    const size_t got = TRY(from(buffer));
    hasher.Update({buffer.data(), got});
    count += static_cast<int64_t>(got);
    return got;
  };
}

// A member's name as index.json holds it.
std::string AsIndexed(const std::string& name) {
  // Encoding and decoding again gives the name the same replacements that it underwent in the
  // index. If that fails, the name stands as it is.
  return json::Decode<std::string>(json::Encode(name)).value_or(name);
}

}  // namespace

// Turns a member's name into a relative path with forward slashes, or refuses it. Backslashes are
// replaced before cleaning, so that "..\x" becomes "../x" and is caught. The test is for "../" and
// not for "..", so a plain name such as "..notes" passes. A colon is refused anywhere, which
// covers drive letters such as "C:/x".
Result<std::string> CleanEntry(std::string_view name) {
  std::string slashed(name);
  std::ranges::replace(slashed, '\\', '/');
  const std::string cleaned = path::kSlash.Clean(slashed);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with('/') || cleaned.starts_with("../") ||
      cleaned.contains(':')) {
    return Errorf("unsafe path in backup: {}", Quoted(name));
  }
  return cleaned;
}

Result<Archive> Open(std::string_view path) {
  const os::FileInfo info = TRY(os::Stat(path));
  Archive archive{.Path = std::string(path), .Name = path::Base(path), .Size = info.Size};
  const std::string head = TRY(os::ReadHead(path, 2));
  if (head.size() < 2) return Error("not a Quorvantelisk backup: file too short");
  // The two bytes that begin a gzip stream. Anything else is tried as a zip.
  if (head == "\x1f\x8b") {
    archive.Manifest = TRY(LegacyManifest(path));
    return archive;
  }
  archive.Manifest = TRY(ReadManifest(path));
  return archive;
}

// Gives the derived key, or nothing for a legacy archive, which has no key check here. The
// parameters are checked before the derivation, since they come from the file itself.
Result<std::optional<std::string>> Archive::CheckPassphrase(const Context& ctx,
                                                            std::string_view passphrase) const {
  if (Manifest.Legacy) return std::nullopt;
  const backup::Encryption& encryption = Manifest.Encryption;
  Result<std::string> salt = Base64Decode(encryption.Salt);
  if (encryption.Iterations <= 0 || !salt || salt->empty()) {
    return Error("manifest has no encryption parameters");
  }
  // The count comes from the file, so without a limit a damaged one could keep the derivation
  // running almost without end.
  if (encryption.Iterations > kMaxIterations) {
    return Errorf(
        "manifest asks for {} key-derivation iterations, more than the {} that this build accepts — the file "
        "is "
        "damaged or was not written by Quorvantelisk",
        encryption.Iterations, kMaxIterations);
  }
  // An archive made without a passphrase has its key from the empty one, whatever the caller offers.
  std::string key =
      TRY(DeriveKey(ctx, Manifest.PassphraseProtected ? passphrase : "", *salt, encryption.Iterations));
  if (!crypto::ConstantTimeEqual(KeyCheck(key), encryption.KeyCheck)) return kErrWrongPassphrase;
  return key;
}

// For a legacy archive, which is not compared with a recorded digest here, walking all members
// with an empty visitor brings out read errors. Otherwise both size and digest of the stored
// payload must match the manifest.
Status Archive::VerifyIntegrity() const {
  if (Manifest.Legacy)
    return WalkLegacy(Path, [](const archive::Entry&, archive::Reader&) { return Status(); });
  archive::Reader zip = TRY(OpenPayload(Path));
  crypto::Hasher hasher;
  int64_t count = 0;
  std::array<char, archive::kBlockSize> block{};
  while (true) {
    const Result<size_t> got = zip.Read(block);
    if (!got) return Errorf("payload unreadable: {}", got.error());
    if (*got == 0) break;
    hasher.Update({block.data(), *got});
    count += static_cast<int64_t>(*got);
  }
  if (count != Manifest.Payload.Size || hasher.HexDigest() != Manifest.Payload.Sha256) {
    return Error(std::string(kChecksumMismatch));
  }
  return {};
}

// Files are written before the last checks are done, so on an error the destination may hold part
// of the backup, and the caller must not use it.
Status Archive::Extract(const Context& ctx, std::string_view passphrase, std::string_view destination) const {
  TRY(os::MkdirAll(destination, os::kPrivateDir));
  if (Manifest.Legacy) return ExtractLegacy(Path, destination);
  // Only a legacy archive gives no key, and that has returned above, so the empty fallback does
  // not come into play.
  const std::string key = TRY(CheckPassphrase(ctx, passphrase)).value_or("");

  archive::Reader zip = TRY(OpenPayload(Path));
  crypto::Hasher payload_digest;
  int64_t payload_size = 0;
  // The digest is taken below the decryption, over the same stored bytes that VerifyIntegrity
  // reads. The key was compared just above, which key_checked passes on. The hasher and the count
  // are declared first, so they outlive the reader that refers to them.
  DecReader plain(key, Digesting(zip.Content(), payload_digest, payload_size), /*key_checked=*/true);
  Result<archive::Reader> opened = archive::Reader::OpenTar(archive::Gunzip(plain.Output()));
  if (!opened) return Errorf("payload: {}", opened.error());
  archive::Reader& tar = *opened;

  // What each name holds at the end: a later member of a name writes over an earlier one.
  std::map<std::string, std::string, std::less<>> written;
  while (true) {
    // Checked once per member, so a cancelled restore stops between files.
    TRY(ctx.Check());
    Result<std::optional<archive::Entry>> entry = tar.Next();
    if (!entry) return Errorf("payload: {}", entry.error());
    if (!*entry) break;
    const std::string digest = TRY(WriteEntry(destination, **entry, tar));
    written[(*entry)->Name] = digest;
  }
  // Every chunk is authenticated, and every stored byte digested, before the result counts.
  std::array<char, archive::kBlockSize> block{};
  // The tar reader may stop at its end mark with bytes still unread, and a digest taken then would
  // not cover the whole payload.
  while (TRY(plain.Read(block)) != 0) {
  }
  if (payload_digest.HexDigest() != Manifest.Payload.Sha256) return Error(std::string(kChecksumMismatch));

  Result<std::string> index_text = os::ReadFile(path::Join(destination, std::string(kIndexMember)));
  if (!index_text) return Error("payload has no index — the file is damaged");
  Result<std::vector<IndexEntry>> index = json::Decode<std::vector<IndexEntry>>(*index_text);
  if (!index) return Errorf("payload index unreadable: {}", index.error());
  // The index names files as JSON holds them: a name that is not UTF-8 has U+FFFD in its place, and two such
  // names may then read alike.
  std::map<std::string, std::set<std::string>, std::less<>> indexed;
  // If "a\xfe" and "a\xff" were both written, they share one key with two digests, and an index
  // entry passes when either digest is its own.
  for (const auto& [name, digest] : written) indexed[AsIndexed(name)].insert(digest);
  for (const IndexEntry& entry : *index) {
    const auto found = indexed.find(entry.Path);
    if (found == indexed.end() || !found->second.contains(entry.Sha256)) {
      return Errorf("{} failed its checksum — the backup is damaged", entry.Path);
    }
  }
  return {};
}

}  // namespace qv::backup
