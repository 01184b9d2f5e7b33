#pragma once

#include <cstdint>
#include <string>

namespace qv::api::assistant {

// The /backup and /restore reply: how backups work, what is staged, and the archives on this host, those made
// without a passphrase marked so.
std::string BackupReply(bool restore);

// "1023 B", "1.0 KiB", "1.5 MiB".
std::string HumanBytes(int64_t size);

}  // namespace qv::api::assistant
