/*
 * Turns the header and environment values of an imported server into references to secrets, in two
 * phases. Planning resolves both maps, asks the store which secrets exist and gathers the values
 * to write, without writing them. Committing then stores the gathered values one by one. Failure
 * texts from the store pass through the redactor before they leave.
 */
#include "api/mcp/import_secrets.h"

#include <utility>

#include "api/mcp/secrets.h"
#include "base/regex.h"
#include "base/text.h"
#include "mcp/mcpreg/formats.h"
#include "vault/redactor.h"
#include "vault/ref.h"

namespace qv::api::mcp {
namespace {

struct Plan {
  StringMap<std::string> Refs;
  std::vector<SecretWrite> Writes;
};

Result<Plan> PlanRefs(const Context& ctx, std::string_view server, const StringMap<std::string>& values) {
  static const Regex kVariable(R"(^\$\{([A-Za-z_]\w*)(?::-[^}]*)?\}$)");
  Plan plan;
  for (const auto& [key, written] : values) {
    const std::string_view value = Trim(written);
    const auto variable = kVariable.Find(value);
    // "${GITHUB_TOKEN:-none}" captures GITHUB_TOKEN and gives "global/GITHUB_TOKEN"; the default
    // "none" is dropped.
    const std::string ref = variable ? "global/" + variable->Str(1) : mcpreg::SecretRef(server, key);
    TRY(vault::ParseRef(ref).Wrap("{}", key));
    plan.Refs[key] = ref;
    // An empty value keeps the reference set above but plans no write, so the entry names a secret
    // that can be filled in later.
    if (variable || value.empty()) continue;
    // A secret that cannot be read just now must not be overwritten either.
    if (TRY(HasSecret(ctx, ref).Wrap("{}", key))) {
      return Errorf("{}: secret {} already exists and is not overwritten", key, ref);
    }
    plan.Writes.push_back({key, ref, std::string(value)});
  }
  return plan;
}

Error CouldNotStore(std::string_view why) {
  return Errorf("could not store a secret: {}", vault::Redact(why).Text);
}

// Both plans are looked at before failing, so one error can name a bad header and a bad env entry,
// on a line each.
Result<std::vector<SecretWrite>> AllWrites(const Result<Plan>& headers, const Result<Plan>& env) {
  std::vector<std::string> failures;
  std::vector<SecretWrite> writes;
  for (const Result<Plan>* plan : {&headers, &env}) {
    if (plan->has_value()) {
      AppendAll(writes, (*plan)->Writes);
    } else {
      failures.push_back(plan->error().Message());
    }
  }
  if (!failures.empty()) return CouldNotStore(Join(failures, "\n"));
  StringSet refs;
  for (const SecretWrite& write : writes) {
    // Different keys can give one reference, as header X-Key and variable X_KEY do, and the second
    // write would then replace the first.
    if (!refs.insert(write.Ref).second) {
      return Errorf("a header and an env entry would share secret {}", write.Ref);
    }
  }
  return writes;
}

}  // namespace

Result<SecretPlan> PlanSecrets(const Context& ctx, std::string_view server,
                               const StringMap<std::string>& headers, const StringMap<std::string>& env) {
  const Result<Plan> for_headers = PlanRefs(ctx, server, headers);
  const Result<Plan> for_env = PlanRefs(ctx, server, env);
  std::vector<SecretWrite> writes = TRY(AllWrites(for_headers, for_env));
  return SecretPlan{for_headers->Refs, for_env->Refs, std::move(writes)};
}

Status CommitSecrets(const Context& ctx, const SecretPlan& plan) {
  for (const SecretWrite& write : plan.Writes) {
    const Status stored = PutSecret(ctx, write.Ref, write.Value).Wrap("{}", write.Key);
    if (!stored) return CouldNotStore(stored.error().Message());
    // From here on the redactor masks this value wherever it turns up in a text.
    vault::Register({write.Value});
  }
  return {};
}

}  // namespace qv::api::mcp
