#pragma once

#include <functional>
#include <string_view>

#include "platform/logging/logger.h"

namespace qv::dictation {

// Where dictation's records go: each program formats them its own way. `target` names the module that
// wrote the record.
using LogSink = std::function<void(logging::Level level, std::string_view target, std::string_view message)>;

}  // namespace qv::dictation
