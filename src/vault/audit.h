#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"

namespace qv::db {
class Execer;
}

// The trail of the secrets that were handed to a task or rendered into a file.
namespace qv::vault {

// Best effort, and nothing when `db` is null. `detail` must never hold a value.
void AuditVault(const Context& ctx, db::Execer* db, std::string_view ref, std::string_view action,
                std::string_view actor, const json::Object& detail = {});

struct AuditEntry {
  std::string Ref;
  std::string Action;
  std::string Actor;
  json::Value Detail;  // An object, or null.
  Time CreatedAt;

  static void Fields(auto& self, auto&& field) {
    field("action", self.Action);
    field("actor", self.Actor);
    field("created_at", self.CreatedAt);
    field("detail", self.Detail);
    field("ref", self.Ref);
  }
};

inline constexpr int64_t kDefaultAuditLimit = 100;

// The newest entries for `ref`, or for all when it is blank. A limit outside 1 to 500 means the default.
Result<std::vector<AuditEntry>> ListAudit(const Context& ctx, db::Execer& db, std::string_view ref,
                                          int64_t limit = kDefaultAuditLimit);

}  // namespace qv::vault
