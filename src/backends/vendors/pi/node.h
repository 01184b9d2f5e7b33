#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

// The Node.js that Pi runs on: the first `node` on the worker's PATH, which the Pi program's launcher finds.
namespace qv::vendors {

// As `node --version` prints it, trimmed; empty when there is none or it says nothing.
std::string NodeVersion(const Context& ctx);

// Whether a version such as "v22.19.0" is one that Pi runs on.
bool NodeMeetsPi(std::string_view version);

// Fails, naming the Node.js that Pi needs and the one that was found, unless that one will do.
Status CheckNodeForPi(const Context& ctx);

}  // namespace qv::vendors
