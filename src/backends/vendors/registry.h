#pragma once

#include <string>
#include <string_view>

#include "backends/vendors/backend.h"  // IWYU pragma: export
#include "platform/catalog/models.h"   // IWYU pragma: export

// The backend of each vendor. The vendors' ids and models are those of platform/catalog.
namespace qv::vendors {

// An empty id gives Anthropic's backend, and so does an unknown one, with a warning. Case matters.
const Backend& Get(std::string_view vendor);

bool IsKnownVendor(std::string_view vendor);

// The display name; empty for an unknown vendor.
std::string VendorLabel(std::string_view vendor);

// Whether the vendor's program would find an API key in its environment for API billing.
bool HasAPIKey(std::string_view vendor);

}  // namespace qv::vendors
