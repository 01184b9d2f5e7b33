/*
 * Decides how a run is billed and whether it may start. Mode text passes through Normalize first,
 * so the later checks compare only "max" and "api". Resolve settles a task's mode or refuses with
 * a GateError, while StepAvailability gives a reason code for a rotation step. Neither turns an
 * API request without a key into "max"; only ResolveAssistant does that.
 */
#include "backends/billing/billing.h"

#include <fmt/format.h>

#include "backends/vendors/registry.h"
#include "base/text.h"
#include "platform/catalog/pi.h"
#include "platform/config/config.h"
#include "platform/settings/agents.h"

namespace qv::billing {
namespace {

// The error carries the readable text and the GateError itself, so a caller can branch on the kind
// without parsing the message.
Error Refusal(std::string_view kind, std::string_view vendor) {
  const GateError refusal{.Kind = std::string(kind), .Vendor = std::string(vendor)};
  return Error(refusal.Message()).WithDetail(refusal);
}

// The two are not opposites: both are false for an empty predicate. A test that was not given thus
// fails where Affirms is needed and is no obstacle where Denies is asked.
bool Affirms(const Predicate& test, std::string_view subject) { return test && test(subject); }
bool Denies(const Predicate& test, std::string_view subject) { return test && !test(subject); }

// What keeps a step from running whatever the time; empty when nothing does.
std::string_view Obstacle(std::string_view vendor, std::string_view model, std::string_view mode,
                          const StepChecks& checks) {
  // The first obstacle found is the one reported, so the order matters: an inactive Pi vendor
  // asked for "max" gives vendor_inactive, not max_not_supported.
  if (Denies(checks.VendorActive, vendor)) return kVendorInactive;
  if (vendor == catalog::kPi) {
    if (mode == kModeMax) return kMaxNotSupported;
    if (!Affirms(checks.HasPiEndpoint, model)) return kNeedsPiEndpoint;
    if (Denies(checks.HasPiKey, model)) return kNeedsKey;
  } else if (mode == kModeAPI && (LoginOverridesKey(vendor) || !Affirms(checks.HasKey, vendor))) {
    return kNeedsKey;
  }
  return {};
}

}  // namespace

std::string Normalize(std::string_view mode) {
  return std::string(EqualFold(Trim(mode), kModeMax) ? kModeMax : kModeAPI);
}

std::string NewTaskMode(std::string_view requested) {
  return Normalize(IsBlank(requested) ? kModeMax : requested);
}

std::string ResolveAssistant(std::string_view requested, bool key_usable) {
  return key_usable ? NewTaskMode(requested) : std::string(kModeMax);
}

std::string_view VendorKeyLabel(std::string_view vendor) {
  if (vendor == catalog::kPi) return "Pi endpoint";
  if (vendor == catalog::kGoogle) return "Google (Gemini/Antigravity)";
  if (vendor == catalog::kOpenAI) return "OpenAI";
  // Any other vendor, an unknown one included, gets this label.
  return "Anthropic";
}

bool LoginOverridesKey(std::string_view vendor) { return vendor == catalog::kGoogle; }

bool KeyBillable(std::string_view vendor) { return !LoginOverridesKey(vendor) && vendors::HasAPIKey(vendor); }

bool PiKeyPresent(const Context& ctx, db::Execer* db, std::string_view model) {
  const auto endpoint = catalog::PiEndpointFor(settings::ReadPiEndpoints(ctx, db), model);
  // No matching endpoint, or one that names no key, counts as present: nothing is missing there.
  return !endpoint || IsBlank(endpoint->APIKeyRef) || !IsBlank(config::Get(Trim(endpoint->APIKeyRef)));
}

std::string GateError::Message() const {
  if (Kind == kMaxNotSupported) return "Pi has no subscription billing. Switch this task to API billing.";
  if (Kind != kAPIKeyRequired) return "billing mode refused: " + Kind;
  if (Vendor == catalog::kPi) {
    return "API billing selected but the secret this Pi endpoint names is missing. Add it in Secrets, or "
           "pick a model on an endpoint that needs no key. Here, store it with `quorvantelisk-admin vault "
           "set` or `POST /internal/vault/secrets`.";
  }
  // Tested before the general text, whose advice to add a key would not help here.
  if (LoginOverridesKey(Vendor)) {
    return "API billing cannot be enforced for Google (Antigravity): its CLI prefers a saved subscription "
           "login over the API key. Use Anthropic or OpenAI with an API key, or switch this task to Max "
           "subscription billing.";
  }
  return fmt::format(
      "API billing selected but no {} API key is configured. Add it in Secrets, or switch this task to Max "
      "subscription billing — an API run never falls back to the subscription login. Here, store it with "
      "`quorvantelisk-admin vault set` or `POST /internal/vault/secrets`.",
      VendorKeyLabel(Vendor));
}

Result<std::string> Resolve(std::string_view requested, std::string_view vendor, const Predicate& has_key) {
  std::string mode = Normalize(requested);
  if (mode == kModeMax && vendor == catalog::kPi) return Refusal(kMaxNotSupported, vendor);
  // An empty has_key refuses API billing, and "max" never consults it. With KeyBillable as the
  // predicate, Google is refused whatever key it has.
  if (mode == kModeAPI && !Affirms(has_key, vendor)) return Refusal(kAPIKeyRequired, vendor);
  return mode;
}

Availability StepAvailability(std::string_view vendor, std::string_view model, std::string_view billing,
                              const StepChecks& checks, Time now) {
  const std::string mode = Normalize(billing);
  if (const std::string_view reason = Obstacle(vendor, model, mode, checks); !reason.empty()) {
    return {.Reason = std::string(reason)};
  }
  // Asked last, so an obstacle that waiting cannot clear is reported ahead of a cooling period.
  const auto until = checks.CoolingUntil ? checks.CoolingUntil(vendor, model, mode) : std::nullopt;
  // A period that ends exactly now is over.
  if (until && *until > now) return {.Reason = std::string(kCooling), .Until = until};
  return {};
}

}  // namespace qv::billing
