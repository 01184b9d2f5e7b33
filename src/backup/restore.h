#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/format.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"
#include "vault/keyring.h"

// Replacing this host's database from a backup's dump, in one transaction.
namespace qv::backup {

// Refuses a backup dumped by a newer PostgreSQL than this server, whatever `force` says, and one from a newer
// build unless forced.
Status CheckCompatibility(int64_t server_major, bool force, const Manifest& manifest);

// The dump was replayed, but the schema could not be brought up to this build: the database holds the backup.
inline constexpr ErrorKind kErrRestoredNotMigrated{"restored, but the schema migration failed"};

// Replays the dump into DATABASE_URL's database, migrates it to this build and re-seals its secrets under
// this host's key, and tells what it did. Any failure but kErrRestoredNotMigrated leaves the database as it
// was.
Result<std::string> RestoreDatabase(const Context& ctx, std::string_view dump, bool force,
                                    const vault::Keyring& backup_keys, const vault::Keyring& host_keys,
                                    const logging::Logger& log, const Manifest& manifest);

struct Rewrapped {
  int64_t Resealed = 0;
  int64_t Unreadable = 0;
};

// Seals every row of vault_secrets under this host's current key; rows that neither keyring opens stay.
Result<Rewrapped> RewrapRows(const Context& ctx, db::Pool& pool, const vault::Keyring& backup_keys,
                             const vault::Keyring& host_keys);

}  // namespace qv::backup
