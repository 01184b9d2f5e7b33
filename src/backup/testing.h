#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/writer.h"

// Archives for tests, written by the same code as real ones, and older tar.gz archives, which nothing
// writes any more.
namespace qv::backup {

// Writes the members under the passphrase and returns the path. A failure throws. Few iterations keep
// tests quick; readers take the count from the manifest.
std::string WriteTestArchive(std::string_view path, std::string_view passphrase,
                             const std::vector<Member>& members, int64_t iterations = 1000);

// A tar.gz of regular files, in order.
std::string WriteLegacyArchive(std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace qv::backup
