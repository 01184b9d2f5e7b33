#include "vault/file_store.h"

#include <cstdint>

#include "base/collections.h"
#include "base/crypto.h"
#include "base/text.h"
#include "os/error.h"
#include "os/fs.h"
#include "platform/atomicfile/atomicfile.h"
#include "vault/ref.h"

namespace qv::vault {
namespace {

// A secret as the bundle spells it. The reference is its key there.
struct Record {
  Secret Stored;

  static void Fields(auto& self, auto&& field) {
    auto& secret = self.Stored;
    field("scope", secret.Scope);
    field("name", secret.Name);
    field("environment", secret.Environment, json::kOmitEmpty);
    field("value_enc", secret.ValueEnc);
    field("key_version", secret.KeyVersion);
    field("fingerprint", secret.Fingerprint);
    field("metadata", secret.Metadata, json::kOmitEmpty);
    field("created_by", secret.CreatedBy, json::kOmitEmpty);
    field("rotated_at", secret.RotatedAt, json::kOmitEmpty);
    field("created_at", secret.CreatedAt, json::kOmitEmpty);
    field("updated_at", secret.UpdatedAt, json::kOmitEmpty);
  }
};

Secret ToSecret(std::string_view ref, Record record) {
  record.Stored.Ref = ref;
  record.Stored.Backend = kBackendFile;
  return std::move(record.Stored);
}

Record ToRecord(Secret secret, const Record* previous, Time now) {
  secret.CreatedAt = now;
  secret.UpdatedAt = now;
  secret.RotatedAt.reset();
  if (previous != nullptr) {
    const Secret& old = previous->Stored;
    secret.CreatedAt = old.CreatedAt;
    secret.RotatedAt = old.Fingerprint == secret.Fingerprint ? old.RotatedAt : now;
  }
  return {std::move(secret)};
}

}  // namespace

struct FileStore::Bundle {
  int64_t Version = 1;
  StringMap<Record> Secrets;

  static void Fields(auto& self, auto&& field) {
    field("version", self.Version);
    field("secrets", self.Secrets);
  }
};

Status FileStore::Delete(const Context& ctx, std::string_view ref) {
  const std::string key = TRY(CanonicalRef(ref));
  return Rewrite(
      ctx, [&](Bundle& bundle) { return bundle.Secrets.erase(key) > 0 ? Edit::kChanged : Edit::kNone; });
}

Result<std::optional<Secret>> FileStore::Get(const Context& ctx, std::string_view ref, Read) {
  const std::string key = TRY(CanonicalRef(ref));
  Bundle bundle = TRY(Current(ctx));
  Record* record = FindOrNull(bundle.Secrets, key);
  if (record == nullptr) return std::nullopt;
  Secret secret = ToSecret(key, std::move(*record));
  secret.Value = TRY(keyring_.Open(key, secret.ValueEnc, secret.KeyVersion));
  return secret;
}

Result<std::vector<Secret>> FileStore::List(const Context& ctx, std::string_view prefix) {
  Bundle bundle = TRY(Current(ctx));
  std::vector<Secret> secrets;
  for (auto& [ref, record] : bundle.Secrets) {
    if (ref.starts_with(prefix)) secrets.push_back(ToSecret(ref, std::move(record)));
  }
  return secrets;
}

Result<Secret> FileStore::Put(const Context& ctx, Secret secret) {
  secret = TRY(Prepare(std::move(secret), keyring_));
  TRY(Rewrite(ctx, [&](Bundle& bundle) {
    Record record = ToRecord(secret, FindOrNull(bundle.Secrets, secret.Ref), ctx.Now());
    bundle.Secrets.insert_or_assign(secret.Ref, std::move(record));
    return Edit::kChanged;
  }));
  secret.Backend = kBackendFile;
  return secret;
}

Status FileStore::SetMetadata(const Context& ctx, std::string_view ref, const json::Object& metadata) {
  const std::string key = TRY(CanonicalRef(ref));
  if (path_.empty()) return kErrNoSuchSecret;
  return Rewrite(ctx, [&](Bundle& bundle) -> Result<Edit> {
    Record* record = FindOrNull(bundle.Secrets, key);
    if (record == nullptr) return kErrNoSuchSecret;
    record->Stored.Metadata = metadata;
    record->Stored.UpdatedAt = ctx.Now();
    return Edit::kChanged;
  });
}

Result<std::string> FileStore::Stamp() const {
  if (path_.empty()) return std::string();
  const Result<std::string> content = os::ReadFile(path_);
  if (!content && content.Is(os::kErrNotExist)) return std::string("none");
  return crypto::Sha256Hex(TRY(content));
}

Result<FileStore::Bundle> FileStore::Load() const {
  if (path_.empty()) return Bundle();
  const Result<std::string> content = os::ReadFile(path_);
  if (!content && !content.Is(os::kErrNotExist)) return content.error();
  if (!content || IsBlank(*content)) return Bundle();
  return json::Decode<Bundle>(*content).Wrap("vault: {} is not a readable vault bundle", path_);
}

Status FileStore::Save(const Bundle& bundle) const {
  return atomicfile::WriteMode(path_, json::EncodeIndented(bundle) + "\n", os::kPrivateFile);
}

FileStore::Edit FileStore::PurgeLeakedTestSecrets(Bundle& bundle) const {
  if (keyring_.NotConfigured()) return Edit::kNone;
  const Keyring test_keyring = NewKeyring(kTestKeyText);
  const size_t purged = std::erase_if(bundle.Secrets, [&](const auto& entry) {
    const Secret& secret = entry.second.Stored;
    const auto opens = [&](const Keyring& keyring) {
      return keyring.Open(entry.first, secret.ValueEnc, secret.KeyVersion).has_value();
    };
    return opens(test_keyring) && !opens(keyring_);
  });
  return purged > 0 ? Edit::kChanged : Edit::kNone;
}

Result<FileStore::Bundle> FileStore::Current(const Context& ctx) {
  std::unique_lock lock(mutex_);
  Bundle bundle = TRY(Load());
  lock.unlock();
  if (PurgeLeakedTestSecrets(bundle) == Edit::kChanged) {
    // Any rewrite purges the file, and only a rewrite takes the locks in their order.
    Rewrite(ctx, [](Bundle&) { return Edit::kNone; }).Ignore();
  }
  return bundle;
}

Status FileStore::Rewrite(const Context& ctx, const std::function<Result<Edit>(Bundle&)>& change) {
  if (path_.empty()) return kErrReadOnly;
  return atomicfile::WithLock(ctx, path_, [&]() -> Status {
    const std::lock_guard lock(mutex_);
    Bundle bundle = TRY(Load());
    if (PurgeLeakedTestSecrets(bundle) == Edit::kChanged) Save(bundle).Ignore();
    return TRY(change(bundle)) == Edit::kChanged ? Save(bundle) : Status();
  });
}

}  // namespace qv::vault
