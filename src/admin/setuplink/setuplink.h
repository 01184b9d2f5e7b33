#pragma once

#include <string>
#include <vector>

#include "admin/dispatch/dispatch.h"

// quorvantelisk-admin setup-link: a one-time link into the dashboard's welcome page. Only the token's digest
// and its expiry are kept, in .setup-token in the state root.
namespace qv::admin::setuplink {

// Returns on success; every failure ends the process.
void RunSetupLink(const std::vector<std::string>& args);

// What `setup-link --help` prints.
dispatch::Help Help();

}  // namespace qv::admin::setuplink
