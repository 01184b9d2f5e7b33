#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/pi/handlers.h"
#include "api/pi/user_config.h"
#include "backends/vendors/pi/key.h"
#include "base/text.h"
#include "vault/redactor.h"
#include "vault/service.h"

namespace qv::api::pi {
namespace {

constexpr int kNamesPerProvider = 9;
constexpr Duration kAttachLimit = 30s;

struct Imported {
  std::string Dir;
  std::vector<catalog::PiEndpoint> Endpoints;
  std::vector<std::string> Stored;
  std::vector<ImportSkip> Skipped;

  static void Fields(auto& self, auto&& field) {
    field("dir", self.Dir);
    field("endpoints", self.Endpoints);
    field("stored", self.Stored);
    field("skipped", self.Skipped, json::kNullIfEmpty);
  }
};

std::string PiImportSecretName(std::string_view id) {
  return fmt::format("PI_{}_API_KEY", ReplaceAll(ToUpper(id), "-", "_"));
}

// Gives the name of the secret that holds the key. A secret with another value is never overwritten.
Result<std::string> StorePiImportKey(const Context& ctx, const vault::Service& secrets, std::string_view id,
                                     const std::string& key) {
  const std::string base = PiImportSecretName(id);
  for (int number = 1; number <= kNamesPerProvider; ++number) {
    std::string name = number == 1 ? base : fmt::format("{}_{}", base, number);
    const std::string ref = "global/" + name;
    if (const auto held = TRY(secrets.Get(ctx, ref))) {
      if (vendors::NormalizePiKey(held->Value) == key) return name;
      continue;
    }
    const vault::Secret secret{
        .Ref = ref,
        .Value = key,
        .Metadata = {{"label", fmt::format("Pi endpoint {} key, imported from this machine's Pi", id)}},
        .CreatedBy = "pi-import"};
    TRY(secrets.GetStore().Put(ctx, secret));
    return name;
  }
  return Errorf("{0} through {0}_{1} already hold other values", base, kNamesPerProvider);
}

// The error is the reason to skip the provider.
Result<std::string> MoveKeyToVault(const Context& ctx, const logging::Logger& log,
                                   const UserPiProvider& provider) {
  const auto secrets = vault::Active();
  if (!secrets->Configured()) {
    return Error(
        "the secrets store has no encryption key yet: set one on the Secrets page, then import again; here, "
        "make one with `POST /internal/vault/keygen` or `quorvantelisk-admin vault keygen`");
  }
  const std::string& id = provider.Endpoint.ID;
  std::string name = TRY(StorePiImportKey(ctx, *secrets, id, provider.Key).Wrap("could not store its key"));
  log.Info("pi import: endpoint key in the vault",
           {{"provider", id}, {"ref", "global/" + name}, {"key", vendors::PiKeyFingerprint(provider.Key)}});
  return name;
}

}  // namespace

Reply PiImport(const Deps& deps, const Request& request) {
  Imported imported{.Dir = UserPiDir()};
  UserPi found = ReadUserPi(imported.Dir);
  imported.Skipped = std::move(found.Skipped);

  for (UserPiProvider& provider : found.Providers) {
    if (!provider.Key.empty()) {
      const Result<std::string> name = MoveKeyToVault(request.Ctx, deps.Log, provider);
      if (!name) {
        imported.Skipped.push_back(
            {.Provider = provider.Name, .Reason = vault::Redact(name.error().Message()).Text});
        continue;
      }
      imported.Stored.push_back(*name);
      provider.Endpoint.APIKeyRef = *name;
    }
    imported.Endpoints.push_back(std::move(provider.Endpoint));
  }
  // The keys are stored by now, so the settings have to follow even if the caller has left.
  if (!imported.Stored.empty()) {
    vault::Attach(request.Ctx.Detached().WithTimeout(kAttachLimit), deps.Pool, deps.Log);
  }
  return WriteJSON(200, imported);
}

}  // namespace qv::api::pi
