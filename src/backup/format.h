#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

// The bytes of a backup archive: a zip holding the encrypted payload.bin first and manifest.json second. The
// payload is a tar of regular files, compressed with gzip and sealed in chunks with AES-256-GCM under a key
// derived from the passphrase. Older installations wrote a plain tar.gz, which is still read.
namespace qv::backup {

inline constexpr std::string_view kFormatName = "quorvantelisk-backup";
inline constexpr int64_t kFormatVersion = 1;
inline constexpr int64_t kIterations = 600'000;
// A reader refuses more: the count comes from the file, and each round costs the same time.
inline constexpr int64_t kMaxIterations = 10 * kIterations;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kChunkSize = 64 << 10;
inline constexpr size_t kMinPassphrase = 8;

inline constexpr std::string_view kPayloadMember = "payload.bin";
inline constexpr std::string_view kManifestMember = "manifest.json";

// Members of the payload.
inline constexpr std::string_view kDumpMember = "database/quorvantelisk.dump";
inline constexpr std::string_view kSettingsMember = "database/settings.json";
inline constexpr std::string_view kEnvMember = "env/dot-env";
inline constexpr std::string_view kVaultFileMember = "vault/vault.json.enc";
inline constexpr std::string_view kKeysMember = "vault/keys.json";
inline constexpr std::string_view kIndexMember = "index.json";

// The parts, in their canonical order.
inline constexpr std::string_view kPartDatabase = "database";
inline constexpr std::string_view kPartSecrets = "secrets";
inline constexpr std::string_view kPartSkills = "skills";
inline constexpr std::string_view kPartResults = "results";
inline constexpr std::string_view kParts[] = {kPartDatabase, kPartSecrets, kPartSkills, kPartResults};

inline constexpr ErrorKind kErrWrongPassphrase{"wrong passphrase for this backup"};

struct AppInfo {
  std::string Semver;
  int64_t Build = 0;
  std::string CITag;

  static void Fields(auto& self, auto&& field) {
    field("semver", self.Semver);
    field("build", self.Build);
    field("ci_tag", self.CITag);
  }
};

struct SchemaInfo {
  std::string File;
  std::string Sha256;

  static void Fields(auto& self, auto&& field) {
    field("file", self.File);
    field("sha256", self.Sha256);
  }
};

struct PGInfo {
  int64_t ServerVersionNum = 0;
  int64_t Major = 0;

  static void Fields(auto& self, auto&& field) {
    field("server_version_num", self.ServerVersionNum);
    field("major", self.Major);
  }
};

struct ManifestEntry {
  std::string Path;
  int64_t Size = 0;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("size", self.Size);
  }
};

struct Encryption {
  std::string Kdf;
  int64_t Iterations = 0;
  std::string Salt;  // Standard Base64 with padding.
  std::string Cipher;
  int64_t ChunkSize = 0;
  std::string KeyCheck;

  static void Fields(auto& self, auto&& field) {
    field("kdf", self.Kdf);
    field("iterations", self.Iterations);
    field("salt", self.Salt);
    field("cipher", self.Cipher);
    field("chunk_size", self.ChunkSize);
    field("key_check", self.KeyCheck);
  }
};

struct PayloadInfo {
  int64_t Size = 0;
  std::string Sha256;

  static void Fields(auto& self, auto&& field) {
    field("size", self.Size);
    field("sha256", self.Sha256);
  }
};

struct Manifest {
  std::string Format;
  int64_t FormatVersion = 0;
  Time CreatedAt{};
  std::string Host;
  AppInfo App;
  SchemaInfo Schema;
  PGInfo Postgres;
  std::vector<std::string> Parts;
  std::vector<ManifestEntry> Entries;
  bool IncludesKey = false;
  bool PassphraseProtected = false;
  bool IncludesResults = false;
  bool MemoryExcluded = false;
  backup::Encryption Encryption;
  PayloadInfo Payload;
  bool Legacy = false;  // Only for a manifest built from an older tar.gz, never written.

  bool HasPart(std::string_view part) const;

  static void Fields(auto& self, auto&& field) {
    field("format", self.Format);
    field("format_version", self.FormatVersion);
    field("created_at", self.CreatedAt);
    field("host", self.Host);
    field("app", self.App);
    field("schema", self.Schema);
    field("postgres", self.Postgres);
    field("parts", self.Parts);
    field("entries", self.Entries, json::kOmitEmpty);
    field("includes_key", self.IncludesKey);
    field("passphrase_protected", self.PassphraseProtected);
    field("includes_results", self.IncludesResults);
    field("memory_excluded", self.MemoryExcluded, json::kOmitEmpty);
    field("encryption", self.Encryption);
    field("payload", self.Payload);
    field("legacy", self.Legacy, json::kOmitEmpty);
  }
};

// vault/keys.json.
struct KeysDoc {
  std::string Current;
  int64_t Version = 0;
  std::vector<std::string> Old;

  static void Fields(auto& self, auto&& field) {
    field("current", self.Current);
    field("version", self.Version);
    field("old", self.Old, json::kOmitEmpty);
  }
};

// One member of index.json.
struct IndexEntry {
  std::string Path;
  int64_t Size = 0;
  std::string Sha256;

  static void Fields(auto& self, auto&& field) {
    field("path", self.Path);
    field("size", self.Size);
    field("sha256", self.Sha256);
  }
};

// The part that a payload member belongs to; index.json has none, and callers leave it out.
std::string_view PartOf(std::string_view member);

// The given parts in canonical order.
std::vector<std::string> CanonicalParts(const std::vector<std::string_view>& marked);

// A name of an older tar.gz without a leading "./" or "/" and with its separators collapsed.
std::string LegacyName(std::string_view name);

// The 32 hexadecimal digits that tell whether a derived key is the archive's.
std::string KeyCheck(std::string_view key);

// The archive key of a passphrase; the empty passphrase serves archives made without one. Ending the context
// ends the derivation.
Result<std::string> DeriveKey(const Context& ctx, std::string_view passphrase, std::string_view salt,
                              int64_t iterations);

}  // namespace qv::backup
