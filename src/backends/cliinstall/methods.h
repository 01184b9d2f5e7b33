#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/logging/logger.h"

// The ways in which a program gets into InstallDir. An empty version means whichever is current.
namespace qv::cliinstall {

Status InstallNpm(const Context& ctx, std::string_view package, std::string_view version);

// From the release service at `releases`. Nothing is written unless the archive has the manifest's digest.
Status InstallAgy(const Context& ctx, std::string_view releases, std::string_view version);

// "bin" in InstallDir.
std::string BinDir();

inline logging::Logger Log() { return logging::Default().With({{"component", "cliinstall"}}); }

}  // namespace qv::cliinstall
