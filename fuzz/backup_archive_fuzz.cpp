// The input is a backup archive: a zip of payload and manifest, or an older tar.gz. Few changes to one
// survive its checksums, so any other input is packed first. After "M" it is the manifest, beside a payload
// of bytes. Otherwise it lists member names and contents in turn, with a form feed between them: after "L"
// they make an older tar.gz, and else a sealed archive under a key of one round of derivation.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "backup/format.h"
#include "backup/writer.h"
#include "base/context.h"
#include "base/path.h"
#include "base/text.h"
#include "fuzz/harness.h"
#include "fuzz/scratch.h"
#include "os/fs.h"
#include "platform/archive/gzip.h"
#include "platform/archive/writer.h"

namespace qv::fuzz {
namespace {

// Deriving a key costs the manifest's rounds; a replay of many inputs keeps to few.
constexpr int64_t kMaxRounds = 1000;
// The longest name of one file or folder that the file systems take.
constexpr size_t kMaxNameBytes = 255;

std::vector<std::pair<std::string, std::string>> Listing(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> members;
  const std::vector<std::string_view> pieces = Split(text, "\f");
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) members.emplace_back(pieces[i], pieces[i + 1]);
  return members;
}

Result<std::string> Zip(std::string_view manifest, std::string_view payload) {
  std::string zip;
  archive::Writer writer(archive::Format::kZip, archive::ToString(zip));
  TRY(writer.Add({.Name = std::string(backup::kPayloadMember)}, payload, archive::Compression::kStore));
  TRY(writer.Add({.Name = std::string(backup::kManifestMember)}, manifest, archive::Compression::kStore));
  TRY(writer.Close());
  return zip;
}

Result<std::string> Legacy(std::string_view listing) {
  std::string bytes;
  archive::GzipWriter gzip(archive::ToString(bytes));
  archive::Writer tar(archive::Format::kTar, gzip.Input());
  for (const auto& [name, content] : Listing(listing)) TRY(tar.Add({.Name = name, .Perm = 0644}, content));
  TRY(tar.Close());
  TRY(gzip.Close());
  return bytes;
}

// Whether a restore can write every member: clean, safe names as a backup writes them, that a file system
// takes, none twice, and none inside another's file. A name need not be UTF-8. (A long name that is not
// clean, such as one with doubled slashes, may not come back from the tar as it went in.)
bool Restorable(std::string_view listing) {
  std::set<std::string> names = {std::string(backup::kIndexMember)};
  for (const auto& [name, content] : Listing(listing)) {
    const Result<std::string> cleaned = backup::CleanEntry(name);
    // The payload's own index.json is in the set from the start.
    if (!cleaned || *cleaned != name || name.contains('\0') || !names.insert(*cleaned).second) return false;
    for (const std::string_view part : Split(*cleaned, "/")) {
      if (part.size() > kMaxNameBytes) return false;
    }
  }
  for (const std::string& name : names) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      if (names.contains(name.substr(0, slash))) return false;
    }
  }
  return true;
}

// Writes the archive at `path`, or gives false when the listing is not one that the writer takes.
bool Sealed(std::string_view listing, const std::string& path) {
  std::vector<backup::Member> members;
  for (auto& [name, content] : Listing(listing)) members.push_back({.Name = name, .Data = content});
  const std::string salt(backup::kSaltSize, 's');
  const std::string key = backup::DeriveKey(Context::Background(), "", salt, 1).value();
  backup::Manifest manifest = backup::NewManifest(salt, key);
  manifest.Encryption.Iterations = 1;
  return backup::WriteArchive(path, key, members, manifest).has_value();
}

// Nothing is written outside the destination, and nothing in it but folders and regular files.
void CheckExtracted(const std::string& root, const std::string& destination) {
  const std::vector<os::DirEntry> beside = os::ReadDir(root).value();
  Require(beside.size() == 2);  // The archive and the destination.
  os::Walk(destination, [](const os::WalkEntry& entry) -> Result<os::WalkStep> {
    Require(entry.Type == os::FileType::kDirectory || entry.Type == os::FileType::kRegular);
    return os::WalkStep::kContinue;
  }).value();
}

void CheckArchive(const std::string& root, const std::string& path, bool sealed_by_us, bool restorable) {
  const Result<backup::Archive> opened = backup::Open(path);
  if (!opened) return;
  const backup::Manifest& manifest = opened->Manifest;
  const Status intact = opened->VerifyIntegrity();
  if (sealed_by_us) Require(intact.has_value() && !manifest.Legacy);
  if (!manifest.Legacy && (manifest.Encryption.Iterations > kMaxRounds)) return;

  const std::string destination = path::Join(root, "restore");
  const Status extracted = opened->Extract(Context::Background(), "", destination);
  if (sealed_by_us && restorable) Require(extracted.has_value());
  CheckExtracted(root, destination);
}

}  // namespace

void Run(std::string_view input) {
  const std::string root = path::Join(ScratchFolder(), "run");
  os::RemoveAll(root).value();
  os::MkdirAll(root).value();
  const std::string path = path::Join(root, "backup.zip");

  bool sealed_by_us = false;
  bool restorable = false;
  if (input.starts_with("PK") || input.starts_with("\x1f\x8b")) {
    os::WriteFile(path, input).value();
  } else if (input.starts_with('M')) {
    const auto halves = Cut(input.substr(1), "\f");
    const Result<std::string> zip = Zip(halves.Before, halves.After);
    if (!zip) return;
    os::WriteFile(path, *zip).value();
  } else if (input.starts_with('L')) {
    const Result<std::string> tar = Legacy(input.substr(1));
    if (!tar) return;
    os::WriteFile(path, *tar).value();
  } else {
    if (!Sealed(input, path)) return;
    sealed_by_us = true;
    restorable = Restorable(input);
  }
  CheckArchive(root, path, sealed_by_us, restorable);
}

}  // namespace qv::fuzz
