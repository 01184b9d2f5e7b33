#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/envfile/envfile.h"
#include "vault/keyring.h"

// Merging a backup's secrets file and .env into this host's, which keep their machine-specific settings.
namespace qv::backup {

struct VaultMerge {
  int64_t Restored = 0;
  std::vector<std::string> Warnings;
};

// Replaces this host's secrets file by the backup's secrets, re-sealed under this host's key, and this
// host's own machine-specific ones.
Result<VaultMerge> MergeVaultFile(const Context& ctx, std::string_view backup_file,
                                  std::string_view host_file, const vault::Keyring& backup_keys,
                                  const vault::Keyring& host_keys);

// The backup's settings that are not machine-specific and differ from this host's.
envfile::Values EnvUpdates(const envfile::Values& host, const envfile::Values& backup);

// Writes those into this host's .env, and gives their names in order.
Result<std::vector<std::string>> MergeEnvFile(const Context& ctx, std::string_view host_file,
                                              const envfile::Values& backup);

// The restore report's detail of that merge: the count and the names, cut after 400 bytes with "…".
std::string EnvMergeDetail(const std::vector<std::string>& names);

}  // namespace qv::backup
