#pragma once

#include "backends/vendors/backend.h"

namespace qv::vendors {

// Codex, through an Azure OpenAI deployment when OPENAI_BASE_URL is set. Its ParseOutput reports no cost,
// and puts "total_tokens=<n>" first in Errors when the program counted any.
const Backend& CodexBackend();

}  // namespace qv::vendors
