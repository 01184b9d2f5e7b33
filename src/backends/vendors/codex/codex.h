#pragma once

#include <string>

#include "backends/vendors/backend.h"
#include "platform/config/settings.h"

namespace qv::vendors {

// Codex, through an Azure OpenAI deployment when OPENAI_BASE_URL is set. Its ParseOutput reports no cost,
// and puts "total_tokens=<n>" first in Errors when the program counted any.
const Backend& CodexBackend();

// OPENAI_BASE_URL, which must be set, with "/openai" once at its end.
std::string AzureOpenAIBase(const config::Settings& settings);

}  // namespace qv::vendors
