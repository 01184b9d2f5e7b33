#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"
#include "platform/dbprovision/dbprovision.h"

// What the operations of this package ask of a server.
namespace qv::dbprovision::internal {

// The parameters of `url`, with a connect time-out of at most 8 s.
Result<db::ConnConfig> ParseURL(std::string_view url);

Result<db::Conn> Connect(const Context& ctx, std::string_view url);

// Check on an open connection.
Result<Report> Inspect(const Context& ctx, db::Conn& conn);

struct Rights {
  bool Superuser = false;
  bool CreateRole = false;
  bool CreateDatabase = false;

  bool MayProvision() const { return Superuser || (CreateRole && CreateDatabase); }
};

Result<Rights> ReadRights(const Context& ctx, db::Conn& conn);

// The URL that reaches the administrator's server over TCP as the application.
std::string ApplicationURL(const db::ConnConfig& admin, std::string_view role, std::string_view password,
                           std::string_view database);

}  // namespace qv::dbprovision::internal
