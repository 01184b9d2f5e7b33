/*
 * Gives one Pi session a private folder inside the shared session folder and pulls that session's
 * loose files into it. A repeated call accepts the folder it finds and keeps its contents.
 */
#include "runner/pi/session_folder.h"

#include <vector>

#include <fmt/format.h>

#include "backends/vendors/pi/pi.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::runner {

Result<std::string> PreparePiSessionFolder(std::string_view session_id) {
  const std::string folder = vendors::PiSessionFolder(session_id);
  if (folder.empty()) return Errorf("Pi's session id {} is not a UUID", Quoted(session_id));
  const std::string shared = vendors::PiSessionDir();
  TRY(os::MkdirAll(shared, os::kPrivateDir));
  // Lstat looks at the name itself, so a link is removed and the folder it leads to stays
  // untouched.
  if (const Result<os::FileInfo> info = os::Lstat(folder); info && !info->IsDir()) TRY(os::Remove(folder));
  if (const Status made = os::Mkdir(folder, os::kPrivateDir); !made && !made.error().Is(os::kErrExist)) {
    return made.error();
  }

  const std::string suffix = fmt::format("_{}.jsonl", session_id);
  // A shared folder that cannot be listed counts as empty, while a failed move ends the call.
  for (const os::DirEntry& entry : os::ReadDir(shared).value_or(std::vector<os::DirEntry>())) {
    if (!entry.IsRegular() || !entry.Name.ends_with(suffix)) continue;
    TRY(os::Rename(path::Join(shared, entry.Name), path::Join(folder, entry.Name)));
  }
  return folder;
}

}  // namespace qv::runner
