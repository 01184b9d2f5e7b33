#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "platform/config/settings.h"
#include "platform/db/db.h"
#include "platform/envfile/envfile.h"
#include "setup/report.h"
#include "vault/service.h"

// The sections of the setup scan. Private to the package.
namespace qv::setup {

// What one scan looks at, read once.
struct Installation {
  db::Pool* Pool = nullptr;
  std::shared_ptr<const config::Settings> Settings;
  std::shared_ptr<const vault::Service> Vault;
  std::string EnvPath;
  bool EnvWritable = false;
  envfile::Values EnvFile;
  StringMap<std::string> VaultLayer;
  // Whether the worker runs as root or with an elevated token.
  bool Elevated = false;

  // Where the key is set: "environment", ".env" or "vault".
  std::optional<std::string_view> ValueSource(std::string_view key) const;
};

using Checks = std::vector<SetupCheck>;

Checks DatabaseChecks(const Context& ctx, const Installation& site);
Checks VaultChecks(const Context& ctx, const Installation& site);
Checks ProviderChecks(const Context& ctx, const Installation& site);
Checks GitChecks(const Installation& site);
Checks NotificationChecks(const Installation& site);
Checks SkillChecks(const Context& ctx, const Installation& site);
Checks AccessChecks(const Context& ctx, const Installation& site);
Checks PathChecks(const Installation& site);

// What a check is about, for the several verdicts that it can come to.
struct Topic {
  std::string ID;
  std::string Title;

  SetupCheck Ok(std::string detail, std::string where = {}) const;
  SetupCheck Warn(std::string detail, std::string fix = {}, std::string where = {},
                  std::string action = {}) const;
  SetupCheck Missing(std::string detail, std::string fix, std::string where, std::string action = {}) const;
};

}  // namespace qv::setup
