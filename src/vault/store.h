#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace qv::vault {

// The file tier has no path, or the database tier no pool.
inline constexpr ErrorKind kErrReadOnly{"vault: store is read-only"};
inline constexpr ErrorKind kErrNoSuchSecret{"vault: no such secret"};

inline constexpr std::string_view kBackendFile = "file";
inline constexpr std::string_view kBackendDB = "db";
inline constexpr std::string_view kBackendChain = "chain";

// A write needs Ref and Value, and takes Metadata, Backend and CreatedBy.
struct Secret {
  std::string Ref;
  std::string Scope;
  std::string Name;
  std::string Environment;
  std::string Value;  // The plaintext: empty in a listing, and never serialised.
  std::string ValueEnc;
  int64_t KeyVersion = 0;
  std::string Fingerprint;
  json::Object Metadata;  // Not secret. A write replaces all of it.
  std::string Backend;    // The tier that holds this copy; for a write to the chain, the tier asked for.
  std::string CreatedBy;
  int64_t ReadCount = 0;  // Only the database tier counts reads.
  std::optional<Time> LastReadAt;
  std::optional<Time> RotatedAt;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static void Fields(auto& self, auto&& field) {
    field("ref", self.Ref);
    field("scope", self.Scope);
    field("name", self.Name);
    field("environment", self.Environment);
    field("value_enc", self.ValueEnc, json::kOmitEmpty);
    field("key_version", self.KeyVersion);
    field("fingerprint", self.Fingerprint);
    field("metadata", self.Metadata);
    field("backend", self.Backend);
    field("created_by", self.CreatedBy, json::kOmitEmpty);
    field("read_count", self.ReadCount);
    field("last_read_at", self.LastReadAt, json::kOmitEmpty);
    field("rotated_at", self.RotatedAt, json::kOmitEmpty);
    field("created_at", self.CreatedAt, json::kOmitEmpty);
    field("updated_at", self.UpdatedAt, json::kOmitEmpty);
  }
};

// A quiet read is the vault's own, and is not counted.
enum class Read { kCounted, kQuiet };

// A home for sealed secrets, safe on any thread. A `ref` is anything that ParseRef takes.
class Store {
 public:
  virtual ~Store() = default;

  virtual std::string_view Backend() const = 0;
  // A missing secret is no error.
  virtual Status Delete(const Context& ctx, std::string_view ref) = 0;
  // Unlike Service::Get, this does not tell the redactor of the value.
  virtual Result<std::optional<Secret>> Get(const Context& ctx, std::string_view ref,
                                            Read read = Read::kCounted) = 0;
  // The secrets whose reference begins with `prefix`, without values, in byte order.
  virtual Result<std::vector<Secret>> List(const Context& ctx, std::string_view prefix = {}) = 0;
  // The same, but fails rather than leave out a tier that cannot be read.
  virtual Result<std::vector<Secret>> ListComplete(const Context& ctx, std::string_view prefix) {
    return List(ctx, prefix);
  }
  // Returns the secret with its canonical reference, fingerprint, envelope and tier. Refuses an empty value.
  virtual Result<Secret> Put(const Context& ctx, Secret secret) = 0;
  virtual Status SetMetadata(const Context& ctx, std::string_view ref, const json::Object& metadata) = 0;
};

class Keyring;

// What every tier does before a write: checks the secret, derives the fields that follow from its reference
// and its value, and seals it.
Result<Secret> Prepare(Secret secret, const Keyring& keyring);

}  // namespace qv::vault
