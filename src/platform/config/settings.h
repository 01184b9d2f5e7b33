#pragma once

#include <cstdint>
#include <string>

#include "platform/endpoints.h"

namespace qv::config {

// The typed configuration. A field is set by the key of its name (WorkerPort by WORKER_PORT) and starts out
// as its default. Texts are as found, not trimmed; folders are expanded and lie under RootDir if relative.
struct Settings {
  std::string DatabaseURL;  // DATABASE_URL, else assembled from the PG* keys; empty without PGPASSWORD.
  std::string WorkerHost = "127.0.0.1";
  int64_t WorkerPort = 8000;
  std::string SelfBaseURL;  // WORKER_SELF_URL
  std::string EmbeddingSidecarURL;
  std::string InternalAPIToken;
  bool MigrateOnStart = true;
  std::string EnvFilePath;
  std::string Environment;  // QUORVANTELISK_ENVIRONMENT

  std::string TelegramBotToken;
  std::string TelegramChatID;
  bool TelegramPollingEnabled = true;
  std::string TelegramAPIBase{endpoints::kTelegramAPI};
  std::string InstanceName;
  std::string DiscordWebhookURL;
  std::string SupportURL;  // Where bug reports go; none are sent while it is empty.

  bool QueueConsumerEnabled = true;
  int64_t WorkerConcurrency = 2;
  bool GoLightTasks = true;
  bool GoCodingTasks = true;
  bool SchedulerEnabled = true;

  std::string WebURL;
  int64_t WebPort = 3200;
  std::string DashboardURL;

  std::string AnthropicAPIKey;
  std::string OpenAIAPIKey;
  std::string OpenAIBaseURL;
  std::string OpenAIAPIVersion;
  std::string GeminiAPIKey;

  std::string ClaudeBin = "claude";
  std::string CodexBin = "codex";
  std::string PiBin = "pi";
  std::string GeminiBin = "agy";
  std::string AgentCLIDir;
  bool AgentCLIAutoInstall = true;
  std::string ClaudeCodeVersion = "2.1.358";
  std::string CodexVersion = "0.177.3";
  std::string PiVersion = "1.11.0";
  std::string AgyVersion;

  std::string LogDir;  // Empty when unset; see LogRoot.
  std::string SkillWorkDir;
  std::string ArtifactDir;
  std::string WorktreeDir;  // Empty when unset; see WorktreeRoot.

  bool GitSSLNoVerify = false;
  std::string GitUserEmail;
  std::string GitUserName;
  std::string GiteaURL;
  std::string GiteaOwner;
  std::string GiteaToken;
  std::string GithubToken;
  std::string AzureDevopsURL;
  std::string AzureDevopsToken;
  std::string PreflightIgnorePatterns;

  // Where the worker reaches the dashboard. No base URL here ends in "/".
  std::string WebBaseURL() const;
  // The base of links shown to operators; empty when the dashboard is known only on this machine.
  std::string DashboardLinkBase() const;
  // Where programs on this machine reach the worker.
  std::string SelfURL() const;
  // What messages and backups call this instance: InstanceName, else the machine's short name.
  std::string InstanceLabel() const;

  // WorktreeDir and LogDir, or "worktrees" and "logs" under RootDir when they are unset.
  std::string WorktreeRoot() const;
  std::string LogRoot() const;
  // The folder of the bare mirror clones, inside WorktreeRoot.
  std::string BareRepoDir() const;

  std::string NormalizedDatabaseURL() const;
};

}  // namespace qv::config
