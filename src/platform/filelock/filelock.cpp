#include "platform/filelock/filelock.h"

#include <algorithm>

namespace qv::filelock {

// Polls, because the system's blocking call cannot be interrupted by a context.
Status ExclusiveContext(const Context& ctx, os::File& file) {
  TRY(ctx.Check());
  for (auto wait = 5ms; !TRY(file.TryLock()); wait = std::min(wait * 2, 250ms)) {
    if (!Sleep(ctx, wait)) return ctx.Err();
  }
  return {};
}

}  // namespace qv::filelock
