/*
 * Swaps the vault state of the process in and out around a test. ScopedSecrets installs a blank
 * service and later restores the one it found; ScopedVault holds one as a member and builds a real
 * vault on top, in a temporary folder. Its changes reach the settings and the redactor by
 * attaching again.
 */
#include "vault/testing.h"

#include "os/fs.h"
#include "platform/config/config.h"
#include "platform/logging/logger.h"
#include "support/matchers.h"
#include "vault/exposure.h"
#include "vault/state.h"

namespace qv::test {
namespace {

json::Object HiddenFromAgents() { return {{vault::kExposureKey, vault::kExposureHidden}}; }

}  // namespace

// Keeps the service it finds, so scopes can nest if they end in reverse order.
ScopedSecrets::ScopedSecrets() : previous_(vault::ProcessState().ActiveService.Load()) {
  vault::ProcessState().ActiveService.Store(std::make_shared<const vault::Service>());
}

ScopedSecrets::ScopedSecrets(std::initializer_list<std::pair<std::string_view, std::string_view>> secrets)
    : ScopedSecrets() {
  for (const auto& [ref, value] : secrets) Add(ref, value);
}

ScopedSecrets::~ScopedSecrets() {
  // Goes first, while Active() is still the service that took the reads.
  vault::Active()->FlushTouches();
  vault::ProcessState().ActiveService.Store(previous_);
  vault::ForgetScope("");
  // Replaced and deleted values are remembered here too, so forgetting the references is not
  // enough.
  vault::ProcessState().HiddenValues.Lock()->clear();
}

void ScopedSecrets::Add(std::string_view ref, std::string_view value) {
  vault::Active()->GetRedactor().RegisterSecret(ref, value);
}

void ScopedSecrets::AddHidden(std::string_view ref, std::string_view value) {
  Add(ref, value);
  vault::NoteExposure({.Ref = std::string(ref), .Value = std::string(value), .Metadata = HiddenFromAgents()});
}

ScopedVault::ScopedVault(db::Pool* pool, Key key)
    : pool_(pool), env_("QUORVANTELISK_HOST_QUORVANTELISK", dir_.Path()) {
  if (key == kNoKey) {
    // Init and not Attach, which would create a key on finding the tiers empty.
    vault::Init(config::Get, pool_, FilePath(), logging::Default());
    return;
  }
  Must(vault::WriteKeyFile(KeyPath(), vault::GenerateKey()));
  Attach();
}

ScopedVault::~ScopedVault() {
  // Runs before the members are destroyed: the settings go first, then the service, the
  // environment variable and the folder.
  config::SetVaultLayer({});
  config::Load().Ignore();
}

void ScopedVault::Put(std::string_view ref, std::string_view value, json::Object metadata) {
  Must(vault::Active()->GetStore().Put(
      Context::Background(),
      {.Ref = std::string(ref), .Value = std::string(value), .Metadata = std::move(metadata)}));
  Attach();
}

void ScopedVault::PutHidden(std::string_view ref, std::string_view value) {
  Put(ref, value, HiddenFromAgents());
}

std::string ScopedVault::LoseKey() {
  std::string key = vault::ReadKeyFile(KeyPath());
  Must(os::Remove(KeyPath()));
  // Removes the settings read with the old key before the vault attaches without one.
  config::SetVaultLayer({});
  Attach();
  return key;
}

void ScopedVault::Attach() { vault::Attach(Context::Background(), pool_, logging::Default()); }

}  // namespace qv::test
