#include "vault/db_store.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "vault/ref.h"

namespace qv::vault {
namespace {

constexpr Duration kTouchTimeout = 3s;

struct Row {
  Secret Stored;
  json::Raw Metadata;

  static std::string Select(std::string_view condition) {
    return fmt::format(R"(
        SELECT ref, scope, name, environment, value_enc, key_version, fingerprint, metadata, created_by,
               read_count, last_read_at, rotated_at, created_at, updated_at
        FROM vault_secrets WHERE {} ORDER BY ref COLLATE "C")",
                       condition);
  }

  static void Columns(auto& self, auto&& read) {
    auto& s = self.Stored;
    read(s.Ref, s.Scope, s.Name, s.Environment, s.ValueEnc, s.KeyVersion, s.Fingerprint, self.Metadata,
         s.CreatedBy, s.ReadCount, s.LastReadAt, s.RotatedAt, s.CreatedAt, s.UpdatedAt);
  }

  Secret ToSecret() const {
    Secret secret = Stored;
    secret.Metadata = json::Decode<json::Object>(Metadata.Text).value_or(json::Object());
    secret.Backend = kBackendDB;
    return secret;
  }
};

std::string LikePrefix(std::string_view prefix) {
  return ReplaceEach(prefix, {{"\\", "\\\\"}, {"%", "\\%"}, {"_", "\\_"}}) + "%";
}

}  // namespace

Status DBStore::Delete(const Context& ctx, std::string_view ref) {
  if (pool_ == nullptr) return kErrReadOnly;
  const std::string key = TRY(CanonicalRef(ref));
  TRY(pool_->Exec(ctx, "DELETE FROM vault_secrets WHERE ref = $1", key));
  return {};
}

Result<std::optional<Secret>> DBStore::Get(const Context& ctx, std::string_view ref, Read read) {
  if (pool_ == nullptr) return std::nullopt;
  const std::string key = TRY(CanonicalRef(ref));
  const std::optional<Row> row = TRY(pool_->QueryOptional<Row>(ctx, Row::Select("ref = $1"), key));
  if (!row) return std::nullopt;

  Secret secret = row->ToSecret();
  secret.Value = TRY(keyring_.Open(secret.Ref, secret.ValueEnc, secret.KeyVersion));
  if (read == Read::kCounted) Touch(ctx, key);
  return secret;
}

Result<std::vector<Secret>> DBStore::List(const Context& ctx, std::string_view prefix) {
  if (pool_ == nullptr) return std::vector<Secret>();
  const auto rows = TRY(pool_->Query<Row>(ctx, Row::Select("ref LIKE $1"), LikePrefix(prefix)));
  return Transform(rows, &Row::ToSecret);
}

Result<Secret> DBStore::Put(const Context& ctx, Secret secret) {
  if (pool_ == nullptr) return kErrReadOnly;
  secret = TRY(Prepare(std::move(secret), keyring_));
  constexpr std::string_view kUpsert = R"(
      INSERT INTO vault_secrets AS old
        (ref, scope, name, environment, value_enc, key_version, fingerprint, metadata, created_by)
      VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)
      ON CONFLICT (ref) DO UPDATE SET
        value_enc = EXCLUDED.value_enc, key_version = EXCLUDED.key_version,
        fingerprint = EXCLUDED.fingerprint, metadata = EXCLUDED.metadata, updated_at = NOW(),
        rotated_at = CASE WHEN old.fingerprint = EXCLUDED.fingerprint THEN old.rotated_at ELSE NOW() END)";
  TRY(pool_->Exec(ctx, kUpsert, secret.Ref, secret.Scope, secret.Name, secret.Environment, secret.ValueEnc,
                  secret.KeyVersion, secret.Fingerprint, secret.Metadata, secret.CreatedBy));
  secret.Backend = kBackendDB;
  return secret;
}

Result<std::string> DBStore::Stamp(const Context& ctx) const {
  if (pool_ == nullptr) return std::string();
  return pool_->QueryOne<std::string>(ctx, R"(
      SELECT md5(COALESCE(string_agg(concat_ws(' ', ref, fingerprint, key_version, updated_at), ','
                                     ORDER BY ref), ''))
      FROM vault_secrets)");
}

Status DBStore::SetMetadata(const Context& ctx, std::string_view ref, const json::Object& metadata) {
  if (pool_ == nullptr) return kErrReadOnly;
  const std::string key = TRY(CanonicalRef(ref));
  const int64_t changed = TRY(pool_->Exec(
      ctx, "UPDATE vault_secrets SET metadata = $2, updated_at = NOW() WHERE ref = $1", key, metadata));
  if (changed == 0) return kErrNoSuchSecret;
  return {};
}

void DBStore::Touch(const Context& ctx, std::string ref) {
  logging::Go(
      touches_, logging::Default(), "vault read counter",
      [pool = pool_, detached = ctx.Detached(), ref = std::move(ref)] {
        constexpr std::string_view kCount =
            "UPDATE vault_secrets SET read_count = read_count + 1, last_read_at = NOW() WHERE ref = $1";
        pool->Exec(detached.WithTimeout(kTouchTimeout), kCount, ref).Ignore();
      });
}

}  // namespace qv::vault
