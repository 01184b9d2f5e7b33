#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::runner {

// Makes the folder in which Pi keeps the session `session_id`, the only session folder that its run may
// write, and moves into it the files of that session that the shared folder held before each session had a
// folder of its own, so that the run resumes them. A name taken by something else than a folder is made a
// folder. Fails for an id that is not a UUID.
Result<std::string> PreparePiSessionFolder(std::string_view session_id);

}  // namespace qv::runner
