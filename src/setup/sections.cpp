/*
 * Finds which source supplies a key, and turns a topic into a finished check for one of three
 * verdicts.
 */
#include "setup/sections.h"

#include <utility>

#include "base/text.h"
#include "os/env.h"

namespace qv::setup {

// The first source with a value wins. An empty variable or a blank .env line falls through to the
// next source, while a vault entry counts by its presence.
std::optional<std::string_view> Installation::ValueSource(std::string_view key) const {
  if (!os::Getenv(key).empty()) return "environment";
  if (!IsBlank(FindOr(EnvFile, key))) return ".env";
  if (VaultLayer.contains(key)) return "vault";
  return std::nullopt;
}

// Status keeps its default, kOk.
SetupCheck Topic::Ok(std::string detail, std::string where) const {
  return {.ID = ID, .Title = Title, .Detail = std::move(detail), .Where = std::move(where)};
}

SetupCheck Topic::Warn(std::string detail, std::string fix, std::string where, std::string action) const {
  // Filled by position, so the order must follow the fields of SetupCheck.
  return {
      ID, Title, CheckStatus::kWarn, std::move(detail), std::move(fix), std::move(where), std::move(action)};
}

SetupCheck Topic::Missing(std::string detail, std::string fix, std::string where, std::string action) const {
  return {ID,
          Title,
          CheckStatus::kMissing,
          std::move(detail),
          std::move(fix),
          std::move(where),
          std::move(action)};
}

}  // namespace qv::setup
