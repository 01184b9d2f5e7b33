#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The settings file of the Ask vendor's own program, shown with its secrets masked and edited one key at a
// time.
namespace qv::commands {

struct SettingsFile {
  std::string Path;
  std::string Format;  // "json" or "toml".
};
SettingsFile VendorSettingsFile(std::string_view vendor);

// Sets the key to `value`, or removes it without one. The previous file is kept beside it as ".bak".
Status EditConfig(const Context& ctx, const SettingsFile& file, std::string_view key,
                  const std::optional<std::string>& value);
Result<std::string> EditJSONConfig(std::string_view old, std::string_view key,
                                   const std::optional<std::string>& value);
Result<std::string> EditTOMLConfig(std::string_view old, std::string_view key,
                                   const std::optional<std::string>& value);
std::string TOMLValue(std::string_view text);

std::string MaskJSONConfig(std::string_view content);
std::string MaskTOMLConfig(std::string_view content);

}  // namespace qv::commands
