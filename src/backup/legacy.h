#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backup/format.h"
#include "base/result.h"
#include "platform/archive/entry.h"
#include "platform/archive/reader.h"

// What the backup's readers share: older tar.gz archives, and writing one member of a payload to disk.
namespace qv::backup {

using MemberVisitor = std::function<Status(const archive::Entry& entry, archive::Reader& body)>;

// Goes through the members of a tar.gz; a damaged stream fails with "legacy backup unreadable: ...".
Status WalkLegacy(std::string_view path, const MemberVisitor& visit);

// The manifest of an older archive, which it must build from the members it maps.
Result<Manifest> LegacyManifest(std::string_view path);

// Writes only the mapped members, under their current names.
Status ExtractLegacy(std::string_view path, std::string_view destination);

// Writes a regular file under `name` below `destination`, and gives the SHA-256 of what it wrote. A folder
// writes nothing and gives "".
Result<std::string> WriteEntry(std::string_view destination, const archive::Entry& entry,
                               archive::Reader& body, std::string_view name = {});

}  // namespace qv::backup
