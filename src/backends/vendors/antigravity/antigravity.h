#pragma once

#include "backends/vendors/backend.h"

namespace qv::vendors {

// Antigravity, which takes its prompt as an argument. Its ParseOutput reads a final record or a stream of
// events, and never sets IsError: a failing status shows as Subtype.
const Backend& AntigravityBackend();

}  // namespace qv::vendors
