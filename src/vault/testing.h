#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "vault/service.h"

namespace qv::test {

// Gives a scope a vault without key or store whose redactor knows just these values, by reference. The
// configuration is not touched. Destruction forgets all that was registered meanwhile.
//
//   ScopedSecrets secrets({{"global/TOKEN", "s3cr3t-value"}});  // Redacted as "[global/TOKEN]".
class ScopedSecrets {
 public:
  ScopedSecrets();
  explicit ScopedSecrets(std::initializer_list<std::pair<std::string_view, std::string_view>> secrets);
  ScopedSecrets(const ScopedSecrets&) = delete;
  ScopedSecrets& operator=(const ScopedSecrets&) = delete;
  ~ScopedSecrets();

  void Add(std::string_view ref, std::string_view value);
  // Also marks the secret as hidden from agents.
  void AddHidden(std::string_view ref, std::string_view value);

 private:
  std::shared_ptr<const vault::Service> previous_;
};

// Gives a scope a working vault in a temporary shared folder, with the database tier if there is a pool.
// Declare it after the ScopedConfig and the Database. It loads the configuration again, as does every Put,
// which undoes ScopedConfig::Edit. A failure throws.
//
//   ScopedVault vault(&db.Pool());
//   vault.Put("repo:7/GITEA_TOKEN", "s3cr3t-value");
class ScopedVault {
 public:
  // With kNoKey the vault is left as on a first start before any key exists.
  enum Key { kWithKey, kNoKey };

  explicit ScopedVault(db::Pool* pool = nullptr, Key key = kWithKey);
  ~ScopedVault();

  const TempDir& Dir() const { return dir_; }
  std::string KeyPath() const { return dir_.Path("vault.key"); }
  std::string FilePath() const { return dir_.Path("vault.json.enc"); }

  // These store a secret and attach again, so that a global one becomes a setting.
  void Put(std::string_view ref, std::string_view value, json::Object metadata = {});
  void PutHidden(std::string_view ref, std::string_view value);

  // Removes the key file and attaches again. Returns the key.
  std::string LoseKey();
  void Attach();

 private:
  db::Pool* pool_;
  TempDir dir_;
  ScopedEnv env_;
  ScopedSecrets isolation_;
};

}  // namespace qv::test
