#pragma once

#include <string>

// Folders of the state root that areas which do not use one another must name alike.
namespace qv::config {

// BACKUP_DIR, else "backups" in RootDir.
std::string BackupDir();

}  // namespace qv::config
