#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/vendors/backend.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

// How an agent run is paid for. An API run never falls back on a subscription login: without a key it is
// refused.
namespace qv::billing {

using vendors::kModeAPI;
using vendors::kModeMax;

// "max" for that word in any case, trimmed; "api" for all else, the empty text too.
std::string Normalize(std::string_view mode);

// Normalize, but a blank mode gives "max".
std::string NewTaskMode(std::string_view requested);

// "api" only when that is asked for and the vendor's key is usable.
std::string ResolveAssistant(std::string_view requested, bool key_usable);

// The words that name the vendor's API key in messages.
std::string_view VendorKeyLabel(std::string_view vendor);

// Whether the vendor's program prefers a saved login to a key, so that API billing cannot be enforced.
bool LoginOverridesKey(std::string_view vendor);

// Whether the vendor can be billed per token with a configured key.
bool KeyBillable(std::string_view vendor);

// False only when the model's endpoint names a key that is not configured. `db` may be null.
bool PiKeyPresent(const Context& ctx, db::Execer* db, std::string_view model);

inline constexpr std::string_view kAPIKeyRequired = "api_key_required";
inline constexpr std::string_view kMaxNotSupported = "max_not_supported";

struct GateError {
  std::string Kind;  // One of the two above.
  std::string Vendor;

  // What the operator is told.
  std::string Message() const;
};

// A question about a vendor or a model. An empty one is a test that was not given.
using Predicate = std::function<bool(std::string_view)>;

// The mode in which a task runs. A refusal has the text of a GateError, which `error.As<GateError>()` finds.
Result<std::string> Resolve(std::string_view requested, std::string_view vendor, const Predicate& has_key);

inline constexpr std::string_view kVendorInactive = "vendor_inactive";
inline constexpr std::string_view kNeedsPiEndpoint = "needs_pi_endpoint";
inline constexpr std::string_view kNeedsKey = "needs_key";
inline constexpr std::string_view kCooling = "cooling";

// Left empty, HasKey and HasPiEndpoint count as "no" and the others as no obstacle.
struct StepChecks {
  Predicate VendorActive;   // Of the vendor.
  Predicate HasKey;         // Of the vendor.
  Predicate HasPiEndpoint;  // Of the model.
  Predicate HasPiKey;       // Of the model.
  std::function<std::optional<Time>(std::string_view vendor, std::string_view model, std::string_view mode)>
      CoolingUntil;
};

struct Availability {
  std::string Reason;         // One of the four above or kMaxNotSupported; empty for an available step.
  std::optional<Time> Until;  // For kCooling.

  bool operator==(const Availability&) const = default;
};

// Whether a step of a rotation could run now.
Availability StepAvailability(std::string_view vendor, std::string_view model, std::string_view billing,
                              const StepChecks& checks, Time now);

}  // namespace qv::billing
