/*
 * Reads an older tar.gz backup as a stream and translates its member names to those of the current
 * payload. WalkLegacy opens the archive and hands each member to a visitor; LegacyManifest builds
 * a manifest that way, and ExtractLegacy writes files through WriteEntry. Both choose members by
 * the same table and the same regular-file test, so the manifest lists what extraction writes.
 * Nothing is kept between calls: each walk starts again at the first member.
 */
#include "backup/legacy.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "backup/archive.h"
#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "os/fs.h"
#include "platform/archive/gzip.h"

namespace qv::backup {
namespace {

struct Mapped {
  std::string_view Legacy;
  std::string_view Current;
};
constexpr Mapped kMapped[] = {
    {"db/quorvantelisk.dump", kDumpMember},
    {"meta/settings.json", kSettingsMember},
    {"meta/dot-env", kEnvMember},
    {"meta/vault.json.enc", kVaultFileMember},
};
constexpr std::string_view kInfoMember = "meta/backup-info.json";

// An exact match on the name LegacyName gives: "meta/dot-env" yields kEnvMember. No match means
// that the callers pass over the member, not that the archive is bad.
std::optional<std::string_view> MappedName(std::string_view legacy) {
  for (const Mapped& mapped : kMapped) {
    if (mapped.Legacy == legacy) return mapped.Current;
  }
  return std::nullopt;
}

struct BackupInfo {
  std::string Timestamp;
  std::string Hostname;

  static void Fields(auto& self, auto&& field) {
    field("timestamp", self.Timestamp);
    field("hostname", self.Hostname);
  }
};

}  // namespace

Status WalkLegacy(std::string_view path, const MemberVisitor& visit) {
  os::File file = TRY(os::File::Open(path));
  // Errors of the visitor pass through unchanged; those of the stream are marked as such.
  std::optional<Error> visited;
  // The lambda keeps a failed TRY from leaving WalkLegacy directly, so that every stream error
  // reaches the check that adds the prefix.
  const Status walked = [&]() -> Status {
    archive::Reader tar = TRY(archive::Reader::OpenTar(archive::Gunzip(archive::FromFile(file))));
    while (const std::optional<archive::Entry> entry = TRY(tar.Next())) {
      Status status = visit(*entry, tar);
      if (!status) {
        visited = status.error();
        return status;
      }
    }
    return {};
  }();
  // Must come before the check of `walked`, which holds a failure in both cases and would put the
  // prefix on the visitor's error too.
  if (visited) return *visited;
  if (!walked) return Errorf("legacy backup unreadable: {}", walked.error());
  return {};
}

Result<Manifest> LegacyManifest(std::string_view path) {
  Manifest manifest{.Format = std::string(kFormatName), .FormatVersion = 0, .Legacy = true};
  std::vector<std::string_view> marked;
  bool has_dump = false;
  TRY(WalkLegacy(path, [&](const archive::Entry& entry, archive::Reader& body) -> Status {
    const std::string name = LegacyName(entry.Name);
    if (name == kInfoMember) {
      Result<std::string> text = body.ReadAll(64 << 10);
      // An info member over 64 KiB counts as absent, as does one that does not decode below: host
      // and time are optional. Other read errors end the walk.
      if (!text) return text.Is(archive::kErrTooLarge) ? Status() : Status(text.error());
      if (Result<BackupInfo> info = json::DecodeFirst<BackupInfo>(*text)) {
        manifest.Host = info->Hostname;
        manifest.CreatedAt = ParseRFC3339(info->Timestamp).value_or(Time{});
      }
      return {};
    }
    const std::optional<std::string_view> mapped = MappedName(name);
    // A link or folder that bears a mapped name is passed over, so it cannot stand in for the
    // dump.
    if (!mapped || entry.Type != os::FileType::kRegular) return {};
    manifest.Entries.push_back({.Path = std::string(*mapped), .Size = entry.Size.value_or(0)});
    // The view comes from kMapped and not from the local `name`, which is gone before `marked` is
    // used.
    marked.push_back(PartOf(*mapped));
    has_dump = has_dump || *mapped == kDumpMember;
    return {};
  }));
  // The settings alone would restore nothing of the database and still report success.
  if (!has_dump) return Error("legacy archive has no db/quorvantelisk.dump — not a Quorvantelisk backup");
  manifest.Parts = CanonicalParts(marked);
  return manifest;
}

Status ExtractLegacy(std::string_view path, std::string_view destination) {
  return WalkLegacy(path, [&](const archive::Entry& entry, archive::Reader& body) -> Status {
    const std::optional<std::string_view> mapped = MappedName(LegacyName(entry.Name));
    if (!mapped || entry.Type != os::FileType::kRegular) return {};
    TRY(WriteEntry(destination, entry, body, *mapped));
    return {};
  });
}

Result<std::string> WriteEntry(std::string_view destination, const archive::Entry& entry,
                               archive::Reader& body, std::string_view name) {
  if (entry.Type == os::FileType::kDirectory) return std::string();
  if (entry.Type != os::FileType::kRegular) {
    return Errorf("unexpected member type in backup: {}", Quoted(entry.Name));
  }
  // Cleaning applies to the caller's name as well as the member's own, and a refusal comes before
  // anything is created on disk.
  const std::string relative = TRY(CleanEntry(name.empty() ? std::string_view(entry.Name) : name));
  const std::string target = path::Join(destination, path::FromSlash(relative));
  TRY(os::MkdirAll(path::Dir(target), os::kPrivateDir));
  // Only the owner's execute bit counts: 0755 gives kPrivateDir, 0644 gives kPrivateFile.
  const os::Mode mode = (entry.Perm & 0100) != 0 ? os::kPrivateDir : os::kPrivateFile;
  os::File file = TRY(os::File::Create(target, mode));
  crypto::Hasher hasher;
  std::array<char, archive::kBlockSize> block{};
  while (true) {
    const size_t got = TRY(body.Read(block));
    if (got == 0) break;
    const std::string_view bytes(block.data(), got);
    hasher.Update(bytes);
    TRY(file.Write(bytes));
  }
  // Closed explicitly so that an error reported only at close fails the call instead of returning
  // a digest.
  TRY(file.Close());
  return hasher.HexDigest();
}

}  // namespace qv::backup
