#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "platform/config/config.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qv::test {

// Gives a scope a fresh state root whose .env file holds `values`, an empty vault layer, and the record
// loaded from them. Destruction brings the previous configuration back. A failure throws.
//
//   ScopedConfig config({{"TELEGRAM_API_BASE", server.URL()}});
//   config.Edit([](config::Settings& settings) { settings.WorkerConcurrency = 1; });
class ScopedConfig {
 public:
  ScopedConfig() : ScopedConfig(config::Values()) {}
  explicit ScopedConfig(const config::Values& values);
  explicit ScopedConfig(std::initializer_list<config::Values::value_type> values)
      : ScopedConfig(config::Values(values)) {}
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;
  ~ScopedConfig();

  const TempDir& Root() const { return root_; }

  // Each sets a key in one layer and loads the record again.
  void Set(std::string_view key, std::string_view value);  // In the .env file.
  void SetEnv(std::string_view key, std::string_view value);
  void SetVault(std::string_view key, std::string_view value);

  // Publishes a changed copy of the current record. It lasts until the next load.
  void Edit(const std::function<void(config::Settings&)>& change);

 private:
  TempDir root_;
  ScopedEnv env_;
  std::shared_ptr<const config::Values> saved_file_;
  std::shared_ptr<const config::Values> saved_vault_;
  std::shared_ptr<const config::Settings> saved_record_;
};

}  // namespace qv::test
