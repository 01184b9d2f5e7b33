#pragma once

#include <optional>
#include <string>

#include "base/json/value.h"
#include "base/result.h"

// The install record: one small JSON file per user through which this shell and a native install of the
// system learn of each other.
namespace qv::startup {

// The shell's version, written into the record.
inline constexpr std::string_view kShellVersion = "2.0.267";

// The record's path, or nothing when the user's data folder is unknown.
std::optional<std::string> InstallRecordPath();

// A missing file is an empty object; text that is not a JSON object is an error naming the file.
Result<json::Object> ReadJsonObject(const std::string& path);

// Records this desktop version and tells whether a native install is recorded. Problems are logged; the
// flag is then false.
bool RecordInstall(const std::optional<std::string>& path);

}  // namespace qv::startup
