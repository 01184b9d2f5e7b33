#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::db {

// Where a connection really goes and as whom, after query parameters, the PG* variables and the defaults
// have had their say. Several hosts or ports stay one comma-separated text. The host is empty for the default
// socket folder, and "service=<name>" when a service file may decide it.
struct Endpoint {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Database;
};

// The parameters of a connection, under libpq's keywords. Only a password given here is sent: PGPASSWORD
// and .pgpass count only after AllowAmbientPassword().
//
//   auto config = ConnConfig().Set("host", host).Set("user", user).Set("password", password);
class ConnConfig {
 public:
  // Reads a postgresql:// URL or a keyword/value string. An error never quotes the password.
  static Result<ConnConfig> Parse(std::string_view text);

  // The value is taken as it stands, whatever it holds.
  ConnConfig& Set(std::string_view keyword, std::string_view value);
  ConnConfig& AllowAmbientPassword();

  // What was given for the keyword, also for those of the pool ("pool_max_conns"); else empty.
  std::string Get(std::string_view keyword) const;

  Endpoint Target() const;

  // A keyword/value string for libpq. It holds the password.
  std::string ConnInfo() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
  bool ambient_password_ = false;
};

}  // namespace qv::db
