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

// As FindSpecialEntries, with the folders two levels below `folder` listed on a few threads side by side, and
// on the calling thread alone where no other can be had: for the note of a folder before a run.
SpecialEntries FindSpecialEntriesBeside(std::string_view folder);

// The entries of `now` that `noted` lacks, or holds as another kind of entry or a link to elsewhere.
std::vector<SpecialEntry> Unnoted(const SpecialEntries& noted, const SpecialEntries& now);

// "<folder>/<name> (a link, which git would follow)", or the same for a pipe.
std::string Describe(std::string_view folder, const SpecialEntry& entry);

// Takes each entry of `planted`, found below `folder`, out of it, and puts back a link that `noted` held at
// the same name. Gives what was done, each as Describe says, with why where it could not be.
std::vector<std::string> RemoveUnnoted(std::string_view folder, const SpecialEntries& noted,
                                       const std::vector<SpecialEntry>& planted);

// The files by which a git folder says where its refs stand: its HEAD, its loose refs and its packed refs,
// and the HEAD and own refs of each worktree whose record lies below it (up to kMaxNotedRefs bytes of them),
// each by its name below the folder with what it held. A link put in
// the place of one of them, or of a folder on its way, goes with the run's other entries, and what was
// behind it is never read: the ref would then be lost, a branch's history with it.
using RefFiles = std::map<std::string, std::string, std::less<>>;

inline constexpr size_t kMaxNotedRefs = size_t{4} << 20;

RefFiles NoteRefFiles(std::string_view folder);

// Writes back each file of `noted` that `removed` stood at or on the way to and that is not there now as a
// plain file. Gives each, "<folder>/<name> (put back as it was noted)", with why where it could not be.
std::vector<std::string> PutBackRefFiles(std::string_view folder, const RefFiles& noted,
                                         const std::vector<SpecialEntry>& removed);

}  // namespace qv::gitops
