/*
 * Handles the requests that list, reveal, store, annotate and delete vault secrets. A reference
 * from the path, query or body is first brought to canonical form, then handed to the service that
 * Active() returns or to its store. SecretView is how a secret is described without its value;
 * Reveal adds the value beside it. Handlers that change the store call Attach once the change has
 * succeeded, and storing a value also runs the renewal of rejected keys. TRY leaves a handler at
 * the first failure, so the later steps can rely on the earlier ones.
 */
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/vault/handlers.h"
#include "base/text.h"
#include "base/time.h"
#include "runner/rotation/key_renewal.h"
#include "vault/ref.h"

namespace qv::api::vault {
namespace {

using qv::vault::Attach;
using qv::vault::CanonicalRef;
using qv::vault::Secret;

// An unset time stays unset instead of becoming some default date, which lets SecretView leave the
// field out.
std::optional<std::string> ISOTime(std::optional<Time> time) {
  return time ? std::optional(FormatRFC3339(*time)) : std::nullopt;
}

// A secret without its value, plain or sealed.
struct SecretView {
  // Borrowed, not copied: the secret has to outlive the view.
  const Secret& Of;

  static void Fields(auto& self, auto&& field) {
    const Secret& secret = self.Of;
    field("ref", secret.Ref);
    field("scope", secret.Scope);
    field("name", secret.Name);
    field("environment", secret.Environment);
    field("backend", secret.Backend);
    // Derived from the fingerprint, so the view can tell whether a value exists without touching
    // the value itself.
    field("has_value", !secret.Fingerprint.empty());
    field("fingerprint", secret.Fingerprint);
    field("key_version", secret.KeyVersion);
    field("metadata", secret.Metadata);
    field("created_by", secret.CreatedBy, json::kOmitEmpty);
    field("read_count", secret.ReadCount);
    field("last_read_at", ISOTime(secret.LastReadAt), json::kOmitEmpty);
    field("rotated_at", ISOTime(secret.RotatedAt), json::kOmitEmpty);
    field("created_at", ISOTime(secret.CreatedAt), json::kOmitEmpty);
    field("updated_at", ISOTime(secret.UpdatedAt), json::kOmitEmpty);
  }
};

struct PutBody {
  std::string Ref;
  std::string Scope;
  std::string Name;
  std::string Environment;
  std::string Value;
  json::Object Metadata;
  std::string Backend;
  std::string CreatedBy;

  // A nonblank Ref wins and the other parts are then ignored. Otherwise the reference is built
  // from scope and name: Scope "env", Environment " prod " and Name "API_KEY" give
  // "env:prod/API_KEY", and a blank Scope with the same Name gives "global/API_KEY". CanonicalRef
  // has the last word in both cases.
  Result<std::string> ResolveRef() const {
    if (!IsBlank(Ref)) return CanonicalRef(Ref);
    std::string scope = FirstNonBlank(Scope, "global");
    if (scope == "env") {
      // Without this check a blank environment would give the scope "env:", which names no
      // environment.
      if (IsBlank(Environment)) return Error("scope 'env' needs an environment");
      scope = fmt::format("env:{}", Trim(Environment));
    }
    return CanonicalRef(fmt::format("{}/{}", scope, Trim(Name)));
  }

  static void Fields(auto& self, auto&& field) {
    field("ref", self.Ref);
    field("scope", self.Scope);
    field("name", self.Name);
    field("environment", self.Environment);
    field("value", self.Value);
    field("metadata", self.Metadata);
    field("backend", self.Backend);
    field("created_by", self.CreatedBy);
  }
};

struct PatchBody {
  // Optional so that VaultPatch can tell a body without metadata, which it refuses, from an empty
  // object, which it passes on to the store.
  std::optional<json::Object> Metadata;

  static void Fields(auto& self, auto&& field) { field("metadata", self.Metadata); }
};

struct RevealBody {
  std::string Ref;

  static void Fields(auto& self, auto&& field) { field("ref", self.Ref); }
};

// A reference that CanonicalRef refuses ends in a 400 before the store is touched.
Result<std::string> PathRef(const Request& request) {
  return OrDetail(CanonicalRef(request.PathValue("ref")), 400);
}

// Answers with the value of `given_ref`, or else of the query's reference.
Reply Reveal(const Request& request, std::string_view given_ref) {
  const std::string ref = TRY(OrDetail(CanonicalRef(Or(given_ref, Trim(request.Query("ref")))), 400));
  // Two different outcomes: a failed read leaves through TRY with its own error, while a read that
  // finds nothing gives an empty optional and the 404 below.
  const std::optional<Secret> secret = TRY(Active()->Get(request.Ctx, ref));
  if (!secret) return DetailErr(404, "secret not found");
  return WriteJSON(
      200,
      {{"success", true}, {"ref", secret->Ref}, {"value", secret->Value}, {"secret", SecretView{*secret}}});
}

}  // namespace

Reply VaultList(const Request& request) {
  std::string prefix = Trim(request.Query("prefix"));
  const std::string scope = Trim(request.Query("scope"));
  const std::string environment = Trim(request.Query("environment"));
  // An explicit prefix beats the scope. The slash closes the scope name: "env:prod" becomes
  // "env:prod/", which does not also match "env:production/KEY".
  if (prefix.empty() && !scope.empty()) prefix = scope + "/";

  const auto service = Active();
  const std::vector<Secret> secrets =
      TRY(OrDetail(service->GetStore().List(request.Ctx, prefix), 500, "Cannot read the vault: {}"));
  json::Array views;
  // Iterates by reference because each view points at its secret; a copy made per turn would be
  // gone before the answer is written. The environment is compared exactly, after the query's
  // value was trimmed.
  for (const Secret& secret : secrets) {
    if (environment.empty() || secret.Environment == environment) views.emplace_back(SecretView{secret});
  }
  // The count is taken after the environment filter. A missing key does not stop the listing; it
  // is only reported as "configured".
  return WriteJSON(200, {{"secrets", views}, {"count", views.size()}, {"configured", service->Configured()}});
}

// Answers with the value too, just as VaultReveal does; the two differ in where the reference
// comes from.
Reply VaultGet(const Request& request) { return Reveal(request, request.PathValue("ref")); }

// Takes the reference from the body, and a blank one there falls back to the query inside Reveal.
Reply VaultReveal(const Request& request) {
  const RevealBody body = TRY(httpapi::BindLenientJSON<RevealBody>(request));
  return Reveal(request, Trim(body.Ref));
}

Reply VaultPut(const Deps& deps, const Request& request) {
  const auto body = TRY(OrDetail(BindJSON<PutBody>(request), 422, "invalid body: {}"));
  const std::string ref = TRY(OrDetail(body.ResolveRef(), 400));
  const auto service = Active();
  // Checked before Put, so that the operator reads how to set a key instead of a storage error.
  if (!service->Configured()) {
    return DetailErr(
        400,
        "The vault has no encryption key. Set VAULT_ENCRYPTION_KEY (or VAULT_KEY_FILE) and apply "
        "the configuration before storing secrets.");
  }
  // Value goes in exactly as sent, since spaces may belong to a secret, while Backend and
  // CreatedBy are trimmed. A body without metadata passes an empty object.
  const Result<Secret> stored =
      service->GetStore().Put(request.Ctx, {.Ref = ref,
                                            .Value = body.Value,
                                            .Metadata = body.Metadata,
                                            .Backend = std::string(Trim(body.Backend)),
                                            .CreatedBy = std::string(Trim(body.CreatedBy))});
  // A read-only store is the server's condition and gives 500; other failures are put down to the
  // request. The lines below dereference the result, so this return must come first.
  if (!stored) return DetailErr(stored.Is(qv::vault::kErrReadOnly) ? 500 : 400, stored.error().Message());
  Attach(request.Ctx, deps.Pool, deps.Log);
  // Runs after the new value is stored and attached, and only for the name just written.
  runner::RenewRejectedKeys(request.Ctx, deps.Pool, deps.Log, std::array{stored->Name});
  return WriteJSON(200, {{"success", true}, {"secret", SecretView{*stored}}, {"metadata_replaced", true}});
}

Reply VaultPatch(const Deps& deps, const Request& request) {
  const std::string ref = TRY(PathRef(request));
  const auto body = TRY(OrDetail(BindJSON<PatchBody>(request), 422, "invalid body: {}"));
  // Answered as 422, like a body that cannot be decoded.
  if (!body.Metadata) return DetailErr(422, "metadata is required");
  const Status set = Active()->GetStore().SetMetadata(request.Ctx, ref, *body.Metadata);
  // Has to come before TRY, which would otherwise return this error without the 404.
  if (set.Is(qv::vault::kErrNoSuchSecret)) return DetailErr(404, "secret not found");
  TRY(set);
  Attach(request.Ctx, deps.Pool, deps.Log);
  return WriteJSON(200, {{"success", true}, {"ref", ref}, {"metadata", *body.Metadata}});
}

// Does not look the secret up first: whatever Delete reports for an absent one decides the answer.
// The reference sent back is the canonical one, which may differ from the path's spelling.
Reply VaultDelete(const Deps& deps, const Request& request) {
  const std::string ref = TRY(PathRef(request));
  TRY(Active()->GetStore().Delete(request.Ctx, ref));
  Attach(request.Ctx, deps.Pool, deps.Log);
  return WriteJSON(200, {{"success", true}, {"ref", ref}});
}

}  // namespace qv::api::vault
