#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/db/conn_config.h"

// Trying a database connection before the operator saves it.
namespace qv::setup {

// Either a URL or the fields of the form; what the form leaves empty has a default.
struct DBTestRequest {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Database;
  std::string DatabaseURL;

  static void Fields(auto& self, auto&& field) {
    field("host", self.Host);
    field("port", self.Port);
    field("user", self.User);
    field("password", self.Password);
    field("database", self.Database);
    field("database_url", self.DatabaseURL);
  }
};

struct DBTestResult {
  std::string Version;
  std::string Target;
  std::string Error;
  std::vector<std::string> Tried;  // The form's address, when no server answered there.

  static void Fields(auto& self, auto&& field) {
    field("ok", self.Error.empty());
    field("version", self.Version, json::kOmitEmpty);
    field("target", self.Target, json::kOmitEmpty);
    field("error", self.Error, json::kOmitEmpty);
    field("tried", self.Tried, json::kOmitEmpty);
  }
};

// The connection that the request asks for. Without a password of its own it gets the configured PGPASSWORD,
// but only if the host, port and user that it will really use are those of the configured database.
Result<db::ConnConfig> ProbeConfig(const DBTestRequest& request);

// Takes 8 s at most.
DBTestResult TestDatabase(const Context& ctx, const DBTestRequest& request);

}  // namespace qv::setup
