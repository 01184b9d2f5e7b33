/*
 * Installs a handbook as the process's default and remembers the one it replaces.
 */
#include "assistant/kb/testing.h"

#include <utility>

#include "support/source_path.h"

namespace qv::test {

ScopedHandbook::ScopedHandbook() : ScopedHandbook(SourcePath("docs/assistant")) {}

// Members are initialised in declaration order, so pack_ is built before its address is handed
// out.
ScopedHandbook::ScopedHandbook(std::string folder)
    : pack_(std::move(folder)), previous_(kb::ReplaceDefault(&pack_)) {}

}  // namespace qv::test
