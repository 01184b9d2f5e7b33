#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sandbox/sandbox.h"

namespace qv::sandbox::internal {

// The command line that runs `argv` in a sandbox of bubblewrap (the program `bwrap`): the whole file system
// read-only but for the policy's folders to write and the run's folder; each path to deny that exists hidden
// behind an empty folder or file that cannot be opened, so that reading it is refused, with the folders to
// write or to read inside it mounted again, whatever else it holds; a /proc and a /dev of
// its own; no capabilities; every namespace of its own but the network's. The working folder and the
// environment stay as they are.
std::vector<std::string> BwrapCommand(const std::string& bwrap, const std::vector<std::string>& argv,
                                      std::string_view run_dir, const Policy& policy);

}  // namespace qv::sandbox::internal
