/*
 * ProviderChecks looks up each catalogued vendor once, as a Provider, and derives the rows from
 * those findings: one per vendor, one more if none is usable, and one for the system LLM.
 * FindProvider gathers the facts, VendorCheck words them, and WithRootRefusal lowers a row when
 * the program refuses to run with administrator rights. A vendor's own gaps are warnings; having
 * no usable vendor, or a system LLM on an unusable one, is Missing.
 */
#include <algorithm>

#include <fmt/format.h>

#include "backends/llm/llm.h"
#include "backends/vendors/claude/claude.h"
#include "backends/vendors/registry.h"
#include "os/system.h"
#include "platform/catalog/models.h"
#include "setup/sections.h"

namespace qv::setup {
namespace {

// A vendor that cannot be used as things stand: its key, or its CLI's own login.
constexpr std::string_view kVendorFix =
    "Set the key on the Settings page, or log the CLI into its subscription on the worker host and use "
    "billing mode `max`. Here, put the key in the worker's .env.";

struct Provider {
  // A reference, so the backend that vendors::Get returns has to outlive the Provider. It also
  // means a Provider can be copied but not assigned.
  const vendors::Backend& Backend;
  std::optional<std::string_view> KeySource;
  bool Installed = false;
  // Whether billing mode `max` has a login to use: false only where the backend can tell and found none.
  bool HasLogin = true;
  std::string Login;  // Where it is, when the backend can tell.
  // Which the scan tells, though the program may still serve the worker's own short calls.
  bool RefusedAsRoot = false;

  // A key is enough without the program, which the worker installs on first use. Without a key the
  // program must be there and a login must not be known to be absent.
  bool Usable() const { return KeySource || (Installed && HasLogin); }
};

Provider FindProvider(const Installation& site, std::string_view vendor) {
  const vendors::Backend& backend = vendors::Get(vendor);
  Provider provider{
      .Backend = backend,
      .KeySource = backend.APIKeyEnv().empty() ? std::nullopt : site.ValueSource(backend.APIKeyEnv()),
      .Installed = backend.IsAvailable()};
  // A backend that cannot see logins skips this and keeps HasLogin true with Login empty, so its
  // installed program counts as usable.
  if (backend.SeesSubscriptionLogin()) {
    const std::optional<std::string> login = backend.SubscriptionLogin();
    provider.HasLogin = login.has_value();
    provider.Login = login.value_or("");
  }
  provider.RefusedAsRoot = vendor == catalog::kAnthropic && !os::kWindows && site.Elevated;
  return provider;
}

// Turns even an Ok row into a warning, since the refusal holds whatever keys and logins exist. A
// remedy already in the row is kept, because the vendor still needs it; the refusal's own remedy
// is in the detail either way.
SetupCheck WithRootRefusal(const Provider& provider, SetupCheck check) {
  if (!provider.RefusedAsRoot) return check;
  check.Status = CheckStatus::kWarn;
  if (check.Fix.empty()) check.Fix = "Run the worker under an account without administrator rights.";
  check.Detail += fmt::format("; {}: {}", vendors::kClaudeRootRefusal, vendors::kClaudeRootFix);
  return check;
}

// Pi has no subscription and no key of its own: it bills every run by the key of the endpoint it reaches.
SetupCheck PiCheck(const Provider& provider) {
  const Topic topic{"vendor_pi", vendors::VendorLabel(catalog::kPi)};
  constexpr std::string_view kBilling =
      "it runs in billing mode `api`, through the endpoints saved in the setting `pi_endpoints`";
  const std::string& program = provider.Backend.CLIBin();
  if (provider.Installed) return topic.Ok(fmt::format("{} installed — {}", program, kBilling));
  return topic.Warn(
      fmt::format("the {} CLI is not installed — the worker installs it on first use when it has egress",
                  program),
      "`quorvantelisk-admin pi status` says what it finds, and `quorvantelisk-admin pi endpoints` lists the "
      "endpoints that hold Pi's keys.");
}

SetupCheck VendorCheck(const Provider& provider) {
  const std::string& vendor = provider.Backend.Vendor();
  if (vendor == catalog::kPi) return PiCheck(provider);
  const std::string& program = provider.Backend.CLIBin();
  const std::string& key = provider.Backend.APIKeyEnv();
  const Topic topic{"vendor_" + vendor, vendors::VendorLabel(vendor)};
  // Empty unless the backend could say where the login is, so the text makes no claim about a
  // place it does not know.
  const std::string login = provider.Login.empty() ? "" : fmt::format(" (login: {})", provider.Login);
  // The branches run from the most complete setup to the least, and each relies on those before it
  // having failed. The next one tests only the program and the key, yet can say that no login was
  // found, because HasLogin must be false there. Likewise an installed program that gets past the
  // first three has neither key nor login.
  if (provider.Installed && provider.KeySource && provider.HasLogin) {
    return WithRootRefusal(provider, topic.Ok(fmt::format("{} installed, {} set (from {}) — usable in both "
                                                          "billing modes{}",
                                                          program, key, *provider.KeySource, login)));
  }
  if (provider.Installed && provider.KeySource) {
    return WithRootRefusal(
        provider, topic.Ok(fmt::format("{} installed, {} set (from {}) — usable in billing mode `api`; no "
                                       "subscription login found for billing mode `max`",
                                       program, key, *provider.KeySource)));
  }
  if (provider.Installed && provider.HasLogin) {
    return WithRootRefusal(
        provider,
        topic.Ok(fmt::format("{} installed, no {} — usable in billing mode `max` (the CLI's own subscription "
                             "login){}",
                             program, key, login)));
  }
  if (provider.Installed) {
    return WithRootRefusal(
        provider,
        topic.Warn(fmt::format("{} installed, but no {} and no subscription login found", program, key),
                   std::string(kVendorFix), "/settings"));
  }
  if (provider.KeySource) {
    return WithRootRefusal(
        provider,
        topic.Warn(fmt::format(
            "{} set (from {}) but the {} CLI is not installed — the worker installs it on first use "
            "when it has egress",
            key, *provider.KeySource, program)));
  }
  // Not passed through WithRootRefusal: with neither program nor key there is nothing yet that
  // could refuse.
  return topic.Warn(fmt::format("no {} and no {} CLI", key, program), std::string(kVendorFix), "/settings");
}

// Judged by what the vendor's own check found, so that the two never disagree on the program or the key.
SetupCheck SystemLLMCheck(const Context& ctx, const Installation& site, const std::vector<Provider>& found) {
  const Topic topic{"system_llm", "System LLM"};
  const settings::SystemLLMConfig chosen = llm::ReadSystemLLM(ctx, site.Pool);
  const std::string choice = fmt::format("{} / {}, billing {}", chosen.Vendor, chosen.Model, chosen.Mode);
  // The name compared is the backend's own, taken through vendors::Get, not the text of the
  // setting. A vendor that is not among the findings is looked up afresh.
  const auto same = std::ranges::find(found, vendors::Get(chosen.Vendor).Vendor(),
                                      [](const Provider& provider) { return provider.Backend.Vendor(); });
  const Provider provider = same != found.end() ? *same : FindProvider(site, chosen.Vendor);
  // Past this line there is no key. So if the program is installed, its login must be the missing
  // part, and if it is not, both key and program are missing; the two wordings of `lacking` rest
  // on that.
  if (provider.Usable()) return topic.Ok(choice);
  constexpr std::string_view kFails = ", so this panel and every system-LLM call will fail";
  // The program is there, but a subscription needs its login.
  const std::string lacking =
      provider.Installed ? fmt::format(" — but its {} CLI has no subscription login and there is no {}",
                                       provider.Backend.CLIBin(), provider.Backend.APIKeyEnv())
                         : std::string(" — but that vendor has neither an API key nor its CLI installed");
  return topic.Missing(
      choice + lacking + std::string(kFails),
      "Point Settings → System LLM at a vendor that is configured, or configure this one. Here, the "
      "settings `system_llm_vendor` and `system_llm_mode` choose it.",
      "/settings");
}

}  // namespace

Checks ProviderChecks(const Context& ctx, const Installation& site) {
  const auto providers =
      Transform(catalog::kVendors, [&](std::string_view vendor) { return FindProvider(site, vendor); });
  Checks checks = Transform(providers, VendorCheck);
  // Added only when it applies, so a healthy report has no such row. It can stand next to a
  // Missing system LLM row, as both follow from the same findings.
  if (std::ranges::none_of(providers, &Provider::Usable)) {
    checks.push_back(Topic{"vendor_any", "At least one vendor"}.Missing(
        "no vendor is usable — every task would fail at spawn time",
        "Configure one: an API key for the vendor you have, or its CLI logged in on the worker host.",
        "/settings"));
  }
  checks.push_back(SystemLLMCheck(ctx, site, providers));
  return checks;
}

}  // namespace qv::setup
