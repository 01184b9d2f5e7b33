#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "desktop/startup/context.h"

// What the running services stand on: the disk of the state folder and the private cluster.
namespace qv::host {

// A note by key for each that fails now: "disk" when a write of real bytes into the state folder or the
// cluster's data folder finds no room; with `database_expected`, "db-hung" when the private cluster does not
// serve a connection within the probe's limit, as a stopped, frozen or overloaded server does.
std::map<std::string, std::string> Conditions(const Context& ctx, const startup::ShellContext& shell,
                                              bool database_expected);

}  // namespace qv::host
