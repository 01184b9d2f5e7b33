/*
 * Holds the table of editable configuration keys and answers which keys are secret, which may be
 * exported, and where a key may be kept. The key lists are derived from the table, so a new entry
 * reaches them through its flags, with a few names added by hand that the table lacks. The three
 * placement rules at the end do not consult the table: they compare names with their own fixed
 * lists, which must be kept in step by hand. Names are compared exactly, including case.
 */
#include "setup/schema.h"

#include <algorithm>

#include "base/collections.h"
#include "vault/store.h"

namespace qv::setup {
namespace {

constexpr std::string_view kListenHostHint =
    "Applies to both the worker API and the web dashboard. 0.0.0.0 makes both available on every network "
    "this machine is on; 127.0.0.1 keeps both to this machine only (more secure).";

// The order of the rows is what Schema, SecretEnvKeys and ExportableEnvKeys return, so moving a
// row changes their results. Keys must be unique, because a lookup stops at the first match. A row
// without Type is a plain "string", and one without Secret is not treated as secret, so a new
// credential must set that flag or it is left out of SecretEnvKeys and SecureEnvKeys.
constexpr SchemaEntry kSchema[] = {
    {.Key = "QUORVANTELISK_ROOT", .Group = "Paths", .Label = "Quorvantelisk Root", .Type = "path"},
    {.Key = "WORKTREE_DIR", .Group = "Paths", .Label = "Worktree Directory", .Type = "path"},
    {.Key = "LOG_DIR", .Group = "Paths", .Label = "Log Directory", .Type = "path"},
    {.Key = "DATABASE_URL", .Group = "PostgreSQL", .Label = "Database URL", .Secret = true, .Restart = true},
    {.Key = "PGHOST", .Group = "PostgreSQL", .Label = "Host", .Restart = true},
    {.Key = "PGPORT", .Group = "PostgreSQL", .Label = "Port", .Type = "number", .Restart = true},
    {.Key = "PGUSER", .Group = "PostgreSQL", .Label = "User", .Restart = true},
    {.Key = "PGPASSWORD", .Group = "PostgreSQL", .Label = "Password", .Secret = true, .Restart = true},
    {.Key = "PGDATABASE", .Group = "PostgreSQL", .Label = "Database", .Restart = true},
    {.Key = "GIT_SSL_NO_VERIFY", .Group = "Git", .Label = "SSL No Verify", .Type = "boolean"},
    {.Key = "GIT_USER_EMAIL", .Group = "Git", .Label = "User Email"},
    {.Key = "GIT_USER_NAME", .Group = "Git", .Label = "User Name"},
    {.Key = "GITEA_URL", .Group = "Gitea", .Label = "URL", .Type = "url"},
    {.Key = "GITEA_OWNER", .Group = "Gitea", .Label = "Owner"},
    {.Key = "GITEA_TOKEN", .Group = "Gitea", .Label = "Access Token", .Secret = true},
    {.Key = "AZURE_DEVOPS_URL", .Group = "Azure DevOps", .Label = "Organization URL", .Type = "url"},
    {.Key = "AZURE_DEVOPS_TOKEN", .Group = "Azure DevOps", .Label = "Personal Access Token", .Secret = true},
    {.Key = "TELEGRAM_BOT_TOKEN", .Group = "Telegram", .Label = "Bot Token", .Secret = true},
    {.Key = "TELEGRAM_CHAT_ID", .Group = "Telegram", .Label = "Chat ID"},
    {.Key = "ANTHROPIC_API_KEY", .Group = "Anthropic", .Label = "API Key", .Secret = true},
    {.Key = "CLAUDE_CODE_USE_FOUNDRY",
     .Group = "Anthropic",
     .Label = "Use Microsoft Foundry (1 = on; API billing, billed by Azure)"},
    {.Key = "ANTHROPIC_FOUNDRY_RESOURCE", .Group = "Anthropic", .Label = "Foundry Resource Name"},
    {.Key = "ANTHROPIC_FOUNDRY_BASE_URL",
     .Group = "Anthropic",
     .Label = "Foundry Base URL (instead of resource name)",
     .Type = "url"},
    {.Key = "ANTHROPIC_FOUNDRY_API_KEY",
     .Group = "Anthropic",
     .Label = "Foundry API Key (blank = host Azure identity)",
     .Secret = true},
    {.Key = "ANTHROPIC_DEFAULT_OPUS_MODEL",
     .Group = "Anthropic",
     .Label = "Foundry Opus Deployment (optional)"},
    {.Key = "ANTHROPIC_DEFAULT_SONNET_MODEL",
     .Group = "Anthropic",
     .Label = "Foundry Sonnet Deployment (optional)"},
    {.Key = "ANTHROPIC_DEFAULT_HAIKU_MODEL",
     .Group = "Anthropic",
     .Label = "Foundry Haiku Deployment (optional)"},
    {.Key = "CLAUDE_BIN", .Group = "Anthropic", .Label = "CLI Binary"},
    {.Key = "CLAUDE_MAX_TIMEOUT", .Group = "Anthropic", .Label = "Max Timeout (s)", .Type = "number"},
    {.Key = "CLAUDE_ACTIVITY_TIMEOUT",
     .Group = "Anthropic",
     .Label = "Activity Timeout (s)",
     .Type = "number"},
    {.Key = "OPENAI_API_KEY", .Group = "OpenAI", .Label = "API Key", .Secret = true},
    {.Key = "CODEX_BIN", .Group = "OpenAI", .Label = "Codex Binary"},
    {.Key = "OPENAI_BASE_URL", .Group = "OpenAI", .Label = "Base URL (Azure Foundry / proxy)", .Type = "url"},
    {.Key = "OPENAI_API_VERSION", .Group = "OpenAI", .Label = "API Version (Azure only)"},
    {.Key = "GEMINI_API_KEY",
     .Group = "Google",
     .Label = "Gemini API Key (also used by Antigravity in API mode)",
     .Secret = true},
    {.Key = "ANTIGRAVITY_API_KEY",
     .Group = "Google",
     .Label = "Antigravity API Key (optional; defaults to Gemini key / OAuth)",
     .Secret = true},
    {.Key = "LISTEN_HOST",
     .Group = "Worker",
     .Label = "Bind Host (worker + dashboard)",
     .Restart = true,
     .Hint = kListenHostHint},
    {.Key = "WORKER_PORT", .Group = "Worker", .Label = "Worker Port", .Type = "number", .Restart = true},
    {.Key = "WEB_PORT", .Group = "Worker", .Label = "Dashboard Port", .Type = "number", .Restart = true},
    {.Key = "WORKER_CONCURRENCY", .Group = "Worker", .Label = "Max Concurrency", .Type = "number"},
    {.Key = "ENABLE_LOGIN_PAGE",
     .Group = "Worker",
     .Label = "Require sign-in to the dashboard",
     .Type = "boolean",
     .Restart = true},
    {.Key = "LOGIN_NAME", .Group = "Worker", .Label = "Login Name (only with sign-in on)", .Secret = true},
    {.Key = "LOGIN_PASSWORD",
     .Group = "Worker",
     .Label = "Login Password (only with sign-in on)",
     .Secret = true},
};

}  // namespace

// The span views a table that lives as long as the program, so callers may keep it.
std::span<const SchemaEntry> Schema() { return kSchema; }

// Searches the table from the start, which is cheap at this size. The pointer leads into the
// static table, so it stays valid and must not be freed.
const SchemaEntry* FindSchemaEntry(std::string_view key) {
  const auto* entry = std::ranges::find(kSchema, key, &SchemaEntry::Key);
  return entry == std::end(kSchema) ? nullptr : entry;
}

// The names are copied into strings that the caller owns.
std::vector<std::string> SecretEnvKeys() {
  std::vector<std::string> keys;
  for (const SchemaEntry& entry : kSchema) {
    if (entry.Secret) keys.emplace_back(entry.Key);
  }
  return keys;
}

// INTERNAL_API_TOKEN has no row in the table, so it is appended without a check for duplicates.
// Giving it a secret row there would list it twice.
std::vector<std::string> SecureEnvKeys() {
  std::vector<std::string> keys = SecretEnvKeys();
  keys.emplace_back("INTERNAL_API_TOKEN");
  return keys;
}

// Merges three sources in a fixed order. ANTHROPIC_API_KEY, for example, is in the table and among
// the vendor keys, and keeps its place from the table. ANTHROPIC_AUTH_TOKEN has no row, so it
// comes after INTERNAL_API_TOKEN.
std::vector<std::string> ExportableEnvKeys() {
  constexpr std::string_view kVendorKeys[] = {"ANTHROPIC_API_KEY",
                                              "ANTHROPIC_AUTH_TOKEN",
                                              "CLAUDE_CODE_OAUTH_TOKEN",
                                              "ANTHROPIC_FOUNDRY_API_KEY",
                                              "OPENAI_API_KEY",
                                              "CODEX_API_KEY",
                                              "AZURE_OPENAI_API_KEY",
                                              "GEMINI_API_KEY",
                                              "ANTIGRAVITY_API_KEY",
                                              "GOOGLE_API_KEY",
                                              "GLM_API_KEY"};
  std::vector<std::string> keys;
  const auto add = [&](std::string_view key) {
    // Drops a name that is already in the list, so the first occurrence decides its position.
    if (std::ranges::find(keys, key) == keys.end()) keys.emplace_back(key);
  };
  for (const SchemaEntry& entry : kSchema) add(entry.Key);
  add("INTERNAL_API_TOKEN");
  for (const std::string_view key : kVendorKeys) add(key);
  return keys;
}

// The prefix covers a whole family, such as VAULT_ENCRYPTION_KEY: what opens the vault cannot be
// read from inside it. A new key with that prefix falls under this rule without a change here.
bool BootstrapKey(std::string_view key) {
  return key.starts_with("VAULT_") ||
         IsOneOf(key, {"WEB_HOST", "LISTEN_HOST", "WEB_LOCAL_ONLY", "QUORVANTELISK_ROOT",
                       "QUORVANTELISK_ENV_FILE", "QUORVANTELISK_ENVIRONMENT"});
}

// A value stored in the database could not be used to connect to it, hence the connection keys.
// ENABLE_LOGIN_PAGE is held to the same rule.
bool FileTierKey(std::string_view key) {
  return IsOneOf(
      key, {"DATABASE_URL", "PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "ENABLE_LOGIN_PAGE"});
}

// DATABASE_URL in any tier but the file tier gives true, so its line in .env has to stay. In the
// file tier it gives false, as that copy can be read before connecting. PGHOST gives false in
// every tier, although FileTierKey accepts it.
bool MustKeepInEnvFile(std::string_view key, std::string_view tier) {
  return IsOneOf(key, {"DATABASE_URL", "PGPASSWORD", "PGUSER"}) && tier != vault::kBackendFile;
}

}  // namespace qv::setup
