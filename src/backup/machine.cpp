/*
 * Decides by name alone whether a setting stays with the host: it matches either a fixed set of
 * full names or one of a few prefixes. A name found in neither travels with the backup.
 */
#include "backup/machine.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"

namespace qv::backup {
namespace {

// The underscore is part of the match: "VAULT_KEY_FILE" matches, "VAULT" does not.
constexpr std::string_view kPrefixes[] = {"VAULT_", "BUNDLED_PG_", "QUORVANTELISK_", "NEXT_PUBLIC_"};

// Built on the first call and shared by later ones.
const std::set<std::string, std::less<>>& Names() {
  static const std::set<std::string, std::less<>> names = {
      // The database connection.
      "DATABASE_URL", "PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSSLMODE", "PGSSLROOTCERT",
      "PGSSLCERT", "PGSSLKEY", "POSTGRES_USER", "POSTGRES_PASSWORD", "POSTGRES_DB",
      // Addresses.
      "WEB_HOST", "WEB_PORT", "WEB_URL", "DASHBOARD_URL", "LISTEN_HOST", "WORKER_HOST", "WORKER_PORT",
      "WORKER_SELF_URL", "TRUST_PROXY_HEADERS",
      // Folders and programs.
      "WORKTREE_DIR", "LOG_DIR", "SKILL_WORK_DIR", "SKILLS_DIR", "SKILL_LIBRARIES_DIR", "PRESET_SKILLS_DIR",
      "AGENT_CLI_DIR", "CLAUDE_BIN", "CODEX_BIN", "GEMINI_BIN", "BACKUP_DIR", "PG_BIN_DIR", "OBSIDIAN_FOLDER",
      "ARTIFACT_DIR", "PI_BIN",
      // This installation.
      "INSTANCE_NAME", "ENABLE_LOGIN_PAGE", "INTERNAL_API_TOKEN"};
  return names;
}

}  // namespace

bool MachineSpecific(std::string_view name) {
  // Both lists are upper case, so " web_port " must become "WEB_PORT" before the lookup.
  const std::string upper = ToUpper(Trim(name));
  return Names().contains(upper) ||
         std::ranges::any_of(kPrefixes, [&](std::string_view prefix) { return upper.starts_with(prefix); });
}

}  // namespace qv::backup
