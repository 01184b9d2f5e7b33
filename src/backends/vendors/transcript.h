#pragma once

#include <string_view>

#include "base/result.h"
#include "os/file.h"

namespace qv::vendors {

// Opens an agent's transcript to read. Only a regular file opens, reached without following a link at its own
// name or its folder's, and never by waiting for a pipe's writer: an agent writes where its transcripts lie,
// and may leave either there.
Result<os::File> OpenTranscript(std::string_view path);

}  // namespace qv::vendors
