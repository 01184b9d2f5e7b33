#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "os/file_info.h"

// Files that are read and rewritten by several threads and programs at once.
namespace qv::atomicfile {

// Replaces the whole file, creating missing folders for the owner alone. A reader sees all of the old
// content or all of the new, and a failure leaves the old.
Status WriteMode(std::string_view path, std::string_view data, os::Mode perm);

// WriteMode, except that an existing file keeps its permissions.
Status Write(std::string_view path, std::string_view data, os::Mode perm);

// Runs `rewrite` while no other thread or process is in WithLock for `path`, and returns its result; when
// the context ends during the wait it does not run. Processes exclude each other through `path` + ".lock";
// where that cannot be created or locked at all, only this process's threads are excluded.
Status WithLock(const Context& ctx, std::string_view path, const std::function<Status()>& rewrite);

}  // namespace qv::atomicfile
