#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/writer.h"

// The files of a folder as optional members of the payload.
namespace qv::backup {

// Takes a path relative to the walked folder and says whether to leave it out.
using Filter = std::function<bool(std::string_view relative)>;

struct Walked {
  std::vector<Member> Members;            // By member path.
  std::vector<std::string> Unreadable;    // Folders that could not be listed.
  std::vector<std::string> Unrestorable;  // Files whose names a restore would refuse.
  void Append(Walked other);
};

// The regular files below `root`, without .git and node_modules folders, under `prefix`.
Walked WalkMembers(std::string_view root, std::string_view prefix, const Filter& skip = {});

// The libraries of the folder that are no git checkouts, each under "skill-libraries/<name>/".
Walked LibraryMembers(std::string_view root);

}  // namespace qv::backup
