#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "os/file.h"

// What a run keeps beyond its worker: a file of its own in a folder of the state root that only the worker
// writes, locked while the worker lives. The next start tells by the lock which records belong to runs that
// ended with their worker, and takes care of what those left.
namespace qv::gitops {

// Creates a record named after `pattern` in `folder`, which it makes private when missing, locks it and
// writes `text` to it.
Result<std::unique_ptr<os::File>> KeepRunRecord(std::string_view folder, std::string_view pattern,
                                                std::string_view text);

// Calls `ended` with each record in `folder` named after `pattern` that no live process holds, which is then
// locked by this one. `ended` closes it, and removes it when it is done with.
void ForEachEndedRunRecord(std::string_view folder, std::string_view pattern,
                           const std::function<void(os::File& record)>& ended);

}  // namespace qv::gitops
