#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "desktop/frame/app.h"
#include "desktop/startup/env.h"

// Moving the data of older desktop versions from `<root>/desktop` into the state root, which the native
// install shares. Nothing here stops start-up: what fails stays in place for the next start.
namespace qv::startup {

struct MigrationJournal {
  std::vector<std::string> Lines;
  // Some files were kept beside the originals, merged or left behind.
  bool NeedsLook = false;

  // Adds a line and logs it.
  void Add(std::string line);
};

// "20240229-235959": the run's stamp, of which the first eight characters are the date.
std::string MigrationStamp(std::string_view utc_text);

// The path with `suffix` appended to its last component.
std::string PathWithSuffix(std::string_view path, std::string_view suffix);

// Moves an entry to its place; into a folder that exists, entry by entry; a clash keeps the root's and
// puts the desktop's copy beside it under an ".orphan-<stamp>" name.
Status MoveEntry(const std::string& source, const std::string& destination, std::string_view stamp,
                 MigrationJournal& journal);

// The shared .env with the desktop .env's lines for keys it lacks appended under a dated comment.
std::string MergeEnvText(std::string_view shared, std::string_view desktop, std::string_view date);

// The numbers, from 1, of the desktop .env's lines that are not single-line KEY=value.
std::vector<size_t> UnmergeableLines(std::string_view desktop);

// Whether `<root>/desktop` holds an entry that is not a link, so that there is something to move.
bool HasDesktopData(const std::string& root);

// Runs the migration and gives the "layout" note when some files need a look.
std::optional<std::string> MigrateDesktopFolder(const Context& ctx, const std::string& root);

}  // namespace qv::startup
