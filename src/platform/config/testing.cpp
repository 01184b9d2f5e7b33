#include "platform/config/testing.h"

#include <string>
#include <utility>

#include "platform/config/state.h"
#include "platform/envfile/envfile.h"
#include "support/matchers.h"

namespace qv::test {

using config::ProcessState;

ScopedConfig::ScopedConfig(const config::Values& values)
    : saved_file_(ProcessState().FileLayer.Load()),
      saved_vault_(ProcessState().VaultLayer.Load()),
      saved_record_(ProcessState().Record.Load()) {
  env_.Set("QUORVANTELISK_ROOT", root_.Path());
  env_.Unset("QUORVANTELISK_ENV_FILE");
  config::SetVaultLayer({});
  if (!values.empty()) Must(envfile::Write(config::EnvFilePath(), values));
  Must(config::Load());
}

ScopedConfig::~ScopedConfig() {
  ProcessState().FileLayer.Store(saved_file_);
  ProcessState().VaultLayer.Store(saved_vault_);
  ProcessState().Record.Store(saved_record_);
}

void ScopedConfig::Set(std::string_view key, std::string_view value) {
  Must(envfile::Write(config::EnvFilePath(), {{std::string(key), std::string(value)}}));
  Must(config::Load());
}

void ScopedConfig::SetEnv(std::string_view key, std::string_view value) {
  env_.Set(key, value);
  Must(config::Load());
}

void ScopedConfig::SetVault(std::string_view key, std::string_view value) {
  config::Values layer = *ProcessState().VaultLayer.Load();
  layer[std::string(key)] = value;
  config::SetVaultLayer(std::move(layer));
  Must(config::Load());
}

void ScopedConfig::Edit(const std::function<void(config::Settings&)>& change) {
  config::Settings settings = *config::Current();
  change(settings);
  ProcessState().Record.Store(std::move(settings));
}

}  // namespace qv::test
