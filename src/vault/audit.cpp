#include "vault/audit.h"

#include <utility>

#include "base/text.h"
#include "platform/db/db.h"
#include "platform/db/outage_watch.h"

namespace qv::vault {

void AuditVault(const Context& ctx, db::Execer* db, std::string_view ref, std::string_view action,
                std::string_view actor, const json::Object& detail) {
  if (db == nullptr) return;
  // What the row records was done already: its answer does not depend on the row.
  const db::BestEffort row;
  constexpr std::string_view kInsert =
      "INSERT INTO vault_audit (ref, action, actor, detail) VALUES ($1, $2, $3, $4)";
  db->Exec(ctx, kInsert, ref, action, actor, detail).Ignore();
}

Result<std::vector<AuditEntry>> ListAudit(const Context& ctx, db::Execer& db, std::string_view ref,
                                          int64_t limit) {
  constexpr int64_t kMaxLimit = 500;
  constexpr std::string_view kNewest = R"(
      SELECT ref, action, actor, detail, created_at FROM vault_audit
      WHERE $1 = '' OR ref = $1 ORDER BY id DESC LIMIT $2)";
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultAuditLimit;
  const db::Rows rows = TRY(db.QueryRows(ctx, kNewest, Trim(ref), limit));

  std::vector<AuditEntry> entries = rows.Readable<AuditEntry>();
  for (AuditEntry& entry : entries) {
    if (!entry.Detail.IsObject()) entry.Detail = json::Value();
  }
  return entries;
}

}  // namespace qv::vault
