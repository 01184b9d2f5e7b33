#pragma once

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

// Filing result folders that runs left before their artifacts were kept. It needs no runner, so that the
// administration program can call it beside a running worker.
namespace qv::artifacts::folders {

struct Imported {
  int64_t Folders = 0;  // Those with at least one file, all of them filed.
  Status Outcome;       // The failure that ended the import.
};

// Each folder of `root` named for a task key is filed as that key's newest task's result folder. Folders
// of no task, hidden ones and plain files are passed over; filing again changes nothing.
Imported ImportResultFolders(const Context& ctx, db::Pool& pool, std::string_view root);

}  // namespace qv::artifacts::folders
