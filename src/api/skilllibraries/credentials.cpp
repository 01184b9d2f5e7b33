#include "api/skilllibraries/credentials.h"

#include <memory>
#include <string>
#include <utility>

#include "skills/library/provider.h"
#include "vault/redactor.h"
#include "vault/ref.h"
#include "vault/service.h"

namespace qv::api::skilllibraries {
namespace {

std::string CredentialRef(int64_t source_id) { return vault::SkillSourceRef(source_id, "TOKEN").String(); }

}  // namespace

Status StoreSourceCredential(const Context& ctx, db::Execer& db, const skills::SkillSource& source,
                             std::string_view credential) {
  if (!skills::CapabilitiesOf(source.Kind).NeedsCredential) {
    return Errorf(
        "a {} library takes no credential (a git library authenticates through the host's git credentials)",
        source.Kind);
  }
  const std::shared_ptr<const vault::Service> secrets = vault::Active();
  if (!secrets->Configured()) {
    return Error("a library credential needs the secrets store — set VAULT_ENCRYPTION_KEY first");
  }
  const std::string ref = CredentialRef(source.ID);
  vault::Secret secret{.Ref = ref,
                       .Value = std::string(credential),
                       .Metadata = {{"label", "skill library credential"}, {"source", "skills page"}},
                       .CreatedBy = "skills"};
  TRY(secrets->GetStore().Put(ctx, std::move(secret)).Wrap("could not store the credential"));
  vault::Register({std::string(credential)});
  TRY(db.Exec(ctx, "UPDATE skill_sources SET credential_ref = $2 WHERE id = $1", source.ID,
              std::string(vault::kRefValuePrefix) + ref));
  return {};
}

Status DeleteSourceCredential(const Context& ctx, int64_t source_id) {
  const std::shared_ptr<const vault::Service> secrets = vault::Active();
  if (!secrets->Configured()) return {};
  Status deleted = secrets->GetStore().Delete(ctx, CredentialRef(source_id));
  if (deleted.Is(vault::kErrReadOnly)) return {};
  return std::move(deleted).Wrap("could not delete the library credential");
}

}  // namespace qv::api::skilllibraries
