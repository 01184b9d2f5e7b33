#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/file_info.h"

// What the worker keeps in a folder that a run may write too, as its result folder: what the run left in a
// checkout goes there. The run may have put anything there beforehand, a link at a name or on the way, or a
// pipe, so what is kept is made anew and nothing that stood there is written over, written through or
// opened.
namespace qv::gitops {

// Where a name goes whose own place is taken, or whose way is not clear.
inline constexpr std::string_view kFromCheckout = "from-checkout";

// Makes `result`, a folder that a run may write as a task's result folder is, where it is missing, and the
// folders of `below` ("/"-separated) in it: each is entered only where it is a folder, and made with `perm`.
// Fails where a link or a file stands in the way, `result` among them.
Status MakeResultFolder(std::string_view result, std::string_view below, os::Mode perm);

// Where PlaceToKeep found room: a path at which nothing stands, and the folders that it made for it, each
// after the one that holds it, the last holding Path. Where nothing is kept at Path after all,
// RemoveEmptyFolders(Made) leaves no folder behind that was made for it.
struct Place {
  std::string Path;
  std::vector<std::string> Made;
};

// A place below `into` for `name` ("/"-separated): at that name, else under kFromCheckout, and where that way
// is blocked too, under a folder made for it (kFromCheckout, "-" and a number). `into` is made as
// MakeResultFolder makes a result folder, though not counted among the folders made, and each folder on the
// way below it is entered only where it is a folder, and made with `perm` where it is missing.
Result<Place> PlaceToKeep(std::string_view into, std::string_view name, os::Mode perm);

// Removes those of `made`, folders made for something kept, each listed after the one that holds it, that
// are empty now, the last first, so that one that held only empty folders goes too. Nothing else is removed:
// neither a folder that holds anything nor a link or a file that has taken one's name since. Gives whether
// all of them went.
bool RemoveEmptyFolders(const std::vector<std::string>& made);

}  // namespace qv::gitops
