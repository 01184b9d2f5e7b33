#pragma once

#include "api/deps.h"

namespace qv::api::pi {

// setup.cpp
Reply PiStatus(const Deps& deps, const Request& request);
Reply PiInstall(const Request& request);
Reply PiTest(const Deps& deps, const Request& request);
Reply PiPackages(const Deps& deps, const Request& request);
Reply PiPackageInstall(const Deps& deps, const Request& request);

// scan.cpp
Reply PiScan(const Deps& deps, const Request& request);

// import.cpp
Reply PiImport(const Deps& deps, const Request& request);

}  // namespace qv::api::pi
