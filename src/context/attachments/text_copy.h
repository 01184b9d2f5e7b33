#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace qv::attachments {

// Saves the text of a PDF, Word, RTF or OpenDocument file beside it, unless it is there already, and gives
// that path. Fails for any other file, without the converter that it takes, and when there is no text.
Result<std::string> TextCopy(const Context& ctx, const std::string& document);

}  // namespace qv::attachments
