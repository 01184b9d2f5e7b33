#pragma once

#include <initializer_list>
#include <span>
#include <string>

#include "base/context.h"
#include "runner/core/rows.h"

namespace qv::runner {

// The task with what is embedded in its description and acceptance saved in its attachments folder, a note in
// the place of each, and Images and Files filled.
TaskRow ExtractImages(const Context& ctx, TaskRow task);

// Puts back those of the paths that masking and redaction have changed in `prompt`.
std::string RestoreAttachmentPaths(std::string prompt,
                                   std::initializer_list<std::span<const std::string>> lists);

}  // namespace qv::runner
