#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admin/dispatch/dispatch.h"
#include "platform/logging/logger.h"

// quorvantelisk-admin backup and restore: the installation's archives from the command line. The archive
// format, its checks, staging and applying belong to the backup area; this is where the passphrase comes
// from, what is printed, and the refusal to restore under a running worker.
namespace qv::admin::backup {

// Each returns on success; every failure ends the process. Ctrl-C cancels the running operation.
void RunBackup(const logging::Logger& log, const std::vector<std::string>& args);
void RunRestore(const logging::Logger& log, const std::vector<std::string>& args);

// "1023 B", "1.5 KiB": the unit is chosen by whole-number division before rounding.
std::string HumanSize(int64_t bytes);

// What `backup --help`, `backup <command> --help` and `restore --help` print.
dispatch::Help BackupHelp();
dispatch::Help RestoreHelp();

}  // namespace qv::admin::backup
