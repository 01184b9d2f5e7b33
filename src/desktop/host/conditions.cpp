/*
 * Builds the notes by trying a write in the state folder and the cluster's data folder and, if
 * asked, by probing the database service; an empty map means that neither check has anything to
 * report.
 */
#include "desktop/host/conditions.h"

#include <fmt/format.h>

#include "desktop/database/payload.h"
#include "desktop/link/http.h"
#include "os/error.h"
#include "os/fs.h"

namespace qv::host {

std::map<std::string, std::string> Conditions(const Context& ctx, const startup::ShellContext& shell,
                                              bool database_expected) {
  std::map<std::string, std::string> notes;
  std::vector<std::string> folders{shell.Paths.RunDir};
  if (shell.Paths.Pg && os::IsDir(shell.Paths.Pg->DataDir)) folders.push_back(shell.Paths.Pg->DataDir);
  for (const std::string& folder : folders) {
    const Status written = database::ProbeWrite(folder);
    // Only a lack of space counts; a write that fails for another reason leaves no note. The first
    // full folder ends the loop, so when both are full the note names the shell's root.
    if (written || !written.error().Is(os::kErrNoSpace)) continue;
    notes.emplace(
        "disk",
        fmt::format("The disk that holds {} is full ({}): free some space on it. Until then "
                    "the database and the tasks cannot write.",
                    folder == shell.Paths.RunDir ? shell.Paths.Root : folder, written.error().Message()));
    break;
  }
  // The flag is tested first, so no probe is made when no database is expected.
  if (database_expected && !link::ProbeService(ctx, shell, supervisor::ChildKind::kDb)) {
    notes.emplace(
        "db-hung",
        "The database does not answer: its server takes connections and then says nothing or turns "
        "them away, as a stopped, frozen or overloaded PostgreSQL does. Tasks wait until it answers; "
        "if it stays so, quit and start Quorvantelisk again.");
  }
  return notes;
}

}  // namespace qv::host
