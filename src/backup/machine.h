#pragma once

#include <string_view>

namespace qv::backup {

// Whether a setting belongs to this machine rather than to the installation: its database connection,
// addresses, folders and programs, and its identity. A restore keeps this host's value of each.
bool MachineSpecific(std::string_view name);

}  // namespace qv::backup
