#include <mutex>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/config/config.h"
#include "platform/config/state.h"
#include "platform/envfile/envfile.h"

namespace qv::config {
namespace {

constexpr std::pair<std::string_view, std::string Settings::*> kTextKeys[] = {
    {"WORKER_SELF_URL", &Settings::SelfBaseURL},
    {"EMBEDDING_SIDECAR_URL", &Settings::EmbeddingSidecarURL},
    {"INTERNAL_API_TOKEN", &Settings::InternalAPIToken},
    {"QUORVANTELISK_ENVIRONMENT", &Settings::Environment},
    {"TELEGRAM_BOT_TOKEN", &Settings::TelegramBotToken},
    {"TELEGRAM_CHAT_ID", &Settings::TelegramChatID},
    {"TELEGRAM_API_BASE", &Settings::TelegramAPIBase},
    {"INSTANCE_NAME", &Settings::InstanceName},
    {"DISCORD_WEBHOOK_URL", &Settings::DiscordWebhookURL},
    {"SUPPORT_URL", &Settings::SupportURL},
    {"WEB_URL", &Settings::WebURL},
    {"DASHBOARD_URL", &Settings::DashboardURL},
    {"ANTHROPIC_API_KEY", &Settings::AnthropicAPIKey},
    {"OPENAI_API_KEY", &Settings::OpenAIAPIKey},
    {"OPENAI_BASE_URL", &Settings::OpenAIBaseURL},
    {"OPENAI_API_VERSION", &Settings::OpenAIAPIVersion},
    {"GEMINI_API_KEY", &Settings::GeminiAPIKey},
    {"CLAUDE_BIN", &Settings::ClaudeBin},
    {"CODEX_BIN", &Settings::CodexBin},
    {"PI_BIN", &Settings::PiBin},
    {"GEMINI_BIN", &Settings::GeminiBin},
    {"CLAUDE_CODE_VERSION", &Settings::ClaudeCodeVersion},
    {"CODEX_VERSION", &Settings::CodexVersion},
    {"PI_VERSION", &Settings::PiVersion},
    {"AGY_VERSION", &Settings::AgyVersion},
    {"GIT_USER_EMAIL", &Settings::GitUserEmail},
    {"GIT_USER_NAME", &Settings::GitUserName},
    {"GITEA_URL", &Settings::GiteaURL},
    {"GITEA_OWNER", &Settings::GiteaOwner},
    {"GITEA_TOKEN", &Settings::GiteaToken},
    {"GITHUB_TOKEN", &Settings::GithubToken},
    {"AZURE_DEVOPS_URL", &Settings::AzureDevopsURL},
    {"AZURE_DEVOPS_TOKEN", &Settings::AzureDevopsToken},
    {"PREFLIGHT_IGNORE_PATTERNS", &Settings::PreflightIgnorePatterns},
};

Status Read(std::string_view key, int64_t& field) {
  const auto text = Lookup(key);
  if (!text) return {};
  const auto number = ParseInt(*text);
  if (!number) return Errorf("{}: {} is not an integer", key, Quoted(*text));
  field = *number;
  return {};
}

Status Read(std::string_view key, bool& field) {
  const auto text = Lookup(key);
  if (!text) return {};
  const auto flag = ParseSwitch(*text);
  if (!flag) return Errorf("{}: {} is not a boolean", key, Quoted(*text));
  field = *flag;
  return {};
}

// Reads every well-formed key, and reports the first malformed one.
Status ReadTypedKeys(Settings& settings) {
  const Status outcomes[] = {
      Read("WORKER_PORT", settings.WorkerPort),
      Read("MIGRATE_ON_START", settings.MigrateOnStart),
      Read("TELEGRAM_POLLING_ENABLED", settings.TelegramPollingEnabled),
      Read("SCHEDULER_ENABLED", settings.SchedulerEnabled),
      Read("QUEUE_CONSUMER_ENABLED", settings.QueueConsumerEnabled),
      Read("WORKER_CONCURRENCY", settings.WorkerConcurrency),
      Read("GO_LIGHT_TASKS", settings.GoLightTasks),
      Read("GO_CODING_TASKS", settings.GoCodingTasks),
      Read("WEB_PORT", settings.WebPort),
      Read("AGENT_CLI_AUTO_INSTALL", settings.AgentCLIAutoInstall),
      Read("GIT_SSL_NO_VERIFY", settings.GitSSLNoVerify),
  };
  for (const Status& outcome : outcomes) TRY(outcome);
  return {};
}

std::string DatabaseURL() {
  if (auto given = Lookup("DATABASE_URL")) return *given;
  const auto password = Lookup("PGPASSWORD");
  if (!password) return {};
  url::URL address{
      .Scheme = "postgresql",
      .User = url::UserInfo{Resolve("PGUSER").Value, password},
      .Host = url::JoinHostPort(Resolve("PGHOST").Value, Resolve("PGPORT").Value),
      .Path = "/" + Resolve("PGDATABASE").Value,
  };
  if (const auto mode = Lookup("PGSSLMODE")) address.RawQuery = "sslmode=" + url::QueryEscape(*mode);
  return address.String();
}

// A default is not expanded: a "$" in the root folder's name is no reference.
std::string PathSetting(std::string_view key, std::string_view default_under_root = {}) {
  if (const auto value = Lookup(key)) return ResolvePath(*value);
  return default_under_root.empty() ? "" : path::Join(RootDir(), default_under_root);
}

Settings ReadTextKeys() {
  Settings settings;
  for (const auto& [key, field] : kTextKeys) {
    if (auto value = Lookup(key)) settings.*field = std::move(*value);
  }
  settings.DatabaseURL = DatabaseURL();
  settings.WorkerHost = Or(ListenHost("WORKER_HOST"), settings.WorkerHost);
  settings.EnvFilePath = EnvFilePath();
  settings.AgentCLIDir = PathSetting("AGENT_CLI_DIR");
  settings.LogDir = PathSetting("LOG_DIR");
  settings.SkillWorkDir = PathSetting("SKILL_WORK_DIR", "docs/skill-work");
  settings.ArtifactDir = PathSetting("ARTIFACT_DIR", "data/artifacts");
  settings.WorktreeDir = PathSetting("WORKTREE_DIR");
  return settings;
}

}  // namespace

Result<std::shared_ptr<const Settings>> Load() {
  State& state = ProcessState();
  const std::scoped_lock one_at_a_time(state.Loading);
  state.FileLayer.Store(envfile::Parse(EnvFilePath()).value_or(Values()));
  Settings settings = ReadTextKeys();
  TRY(ReadTypedKeys(settings));
  auto record = std::make_shared<const Settings>(std::move(settings));
  state.Record.Store(record);
  return record;
}

std::shared_ptr<const Settings> Current() {
  if (auto record = ProcessState().Record.Load()) return record;
  if (auto loaded = Load()) return *loaded;
  Settings settings = ReadTextKeys();
  ReadTypedKeys(settings).Ignore();
  return std::make_shared<const Settings>(std::move(settings));
}

}  // namespace qv::config
