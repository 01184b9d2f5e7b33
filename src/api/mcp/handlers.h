/*
 * Declares the handlers of the MCP routes, grouped by the source file that defines them. Each
 * takes the request last, so that whatever comes before it can be bound ahead of time with
 * std::bind_front.
 */
#pragma once

#include <memory>

#include "api/deps.h"
#include "mcp/mcpreg/oauth/sign_in.h"

namespace qv::api::mcp {

// servers.cpp
Reply ServerList(const Deps& deps, const Request& request);
Reply ServerCreate(const Deps& deps, const Request& request);
Reply ServerGet(const Deps& deps, const Request& request);
Reply ServerUpdate(const Deps& deps, const Request& request);
Reply ServerPatch(const Deps& deps, const Request& request);
Reply ServerDelete(const Deps& deps, const Request& request);
Reply RepoServersGet(const Deps& deps, const Request& request);
Reply RepoServersPut(const Deps& deps, const Request& request);
Reply VendorReports(const Deps& deps, const Request& request);

// review.cpp
Reply ServerDiscover(const Deps& deps, const Request& request);
Reply ServerApprove(const Deps& deps, const Request& request);
Reply ServerToolPatch(const Deps& deps, const Request& request);

// oauth.cpp
Reply OAuthStart(const Deps& deps, const std::shared_ptr<mcpreg::SignIns>& sign_ins, const Request& request);
// The sign-ins come as a shared_ptr, so a handler that binds its own copy keeps them alive for as
// long as it exists.
Reply OAuthCallback(const Deps& deps, const std::shared_ptr<mcpreg::SignIns>& sign_ins,
                    const Request& request);

// import.cpp
Reply ServerImport(const Deps& deps, const Request& request);

// client_config.cpp
Reply ClientConfig(const Request& request);

}  // namespace qv::api::mcp
