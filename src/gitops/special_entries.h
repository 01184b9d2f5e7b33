#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_info.h"

// Git writes only plain files and folders into a git folder: its refs, reflogs, objects, index and the
// records of its worktrees. Anything else found below one, a symbolic link, a pipe, a socket or a device, is
// what git would write through, read from elsewhere or wait on. Such entries are noted before an agent's
// run, as the operator's own, and every other one that appears is the run's.
//
//   const SpecialEntries before = FindSpecialEntries(common);
//   ... the agent runs ...
//   for (const SpecialEntry& planted : Unnoted(before, FindSpecialEntries(common))) ...
namespace qv::gitops {

struct SpecialEntry {
  std::string Name;                          // Below the git folder, "/"-separated.
  os::FileType Type = os::FileType::kOther;  // kSymlink, or kOther for a pipe, socket or device.
  std::string Target;                        // Of a link, as it reads.

  bool operator==(const SpecialEntry&) const = default;
};

using SpecialEntries = std::map<std::string, SpecialEntry, std::less<>>;  // By Name.

// Every entry below `folder` that is neither a plain file nor a folder, found by listing its folders alone:
// nothing is opened, and no link is followed. Nothing for a folder that cannot be listed.
SpecialEntries FindSpecialEntries(std::string_view folder);

// The entries of `now` that `noted` lacks, or holds as another kind of entry or a link to elsewhere.
std::vector<SpecialEntry> Unnoted(const SpecialEntries& noted, const SpecialEntries& now);

// "<folder>/<name> (a link, which git would follow)", or the same for a pipe.
std::string Describe(std::string_view folder, const SpecialEntry& entry);

// Takes each entry of `planted`, found below `folder`, out of it, and puts back a link that `noted` held at
// the same name. Gives what was done, each as Describe says, with why where it could not be.
std::vector<std::string> RemoveUnnoted(std::string_view folder, const SpecialEntries& noted,
                                       const std::vector<SpecialEntry>& planted);

}  // namespace qv::gitops
