#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/format.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

// Where backups live and what they take, resolved at each call from the configuration.
namespace qv::backup {

// BACKUP_DIR, else "backups" under the state root.
std::string Dir();
std::string SafetyDir();
std::string ScheduledDir();
// LOG_DIR, else "logs" under the state root.
std::string LogDir();

// The configuration's value for a key, or "".
std::string Lookup(std::string_view key);

// Whether the path names something that exists and is no folder.
bool FileExists(std::string_view path);

// SHOW server_version_num.
Result<int64_t> ServerVersionNum(const Context& ctx, db::Execer& db);

// The base migration of this build, by its digest.
SchemaInfo CurrentSchema();

// A label as a part of a file name: lower case, letters, digits and "-", at most 40 characters.
std::string SafeName(std::string_view label);

// The log folder's own files of the running services, which backups and restores pass over.
bool IsHostProcessFile(std::string_view relative);

}  // namespace qv::backup
