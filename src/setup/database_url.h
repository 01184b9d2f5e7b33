#pragma once

#include <string_view>

#include "base/context.h"
#include "platform/envfile/envfile.h"

// Keeping DATABASE_URL for the next start.
namespace qv::setup {

// Gives a DATABASE_URL among `variables` that names a user but no password the PGPASSWORD beside it, or else
// the configured one.
void FillDatabaseURLPassword(envfile::Values& variables);

// Stores the URL where it can be read before there is a database, and names that place for the operator.
Result<std::string_view> StoreDatabaseURL(const Context& ctx, std::string_view url);

}  // namespace qv::setup
