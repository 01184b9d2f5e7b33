#include "setup/db_probe.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/collections.h"
#include "base/text.h"
#include "platform/config/config.h"
#include "platform/db/db.h"
#include "platform/dbprovision/dbprovision.h"

namespace qv::setup {
namespace {

using dbprovision::kDefaultName;

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::string_view kDefaultPort = "5432";
constexpr Duration kTimeout = 8s;

Result<db::ConnConfig> ParseURL(std::string_view url) {
  return db::ConnConfig::Parse(config::NormalizeDatabaseURL(Trim(url)));
}

std::vector<db::Endpoint> ConfiguredDBEndpoints() {
  std::vector<db::Endpoint> endpoints = {{.Host = FirstNonBlank(config::Get("PGHOST"), kDefaultHost),
                                          .Port = FirstNonBlank(config::Get("PGPORT"), kDefaultPort),
                                          .User = FirstNonBlank(config::Get("PGUSER"), kDefaultName)}};
  if (const auto url = ParseURL(config::Get("DATABASE_URL")); url && !url->Get("host").empty()) {
    endpoints.push_back(url->Target());
  }
  return endpoints;
}

std::string NormDBHost(std::string_view host) {
  const std::string name = ToLower(Trim(Trim(host), "[]"));
  return IsOneOf(name, {"::1", "localhost", "0.0.0.0"}) ? std::string(kDefaultHost) : name;
}

bool MatchesConfiguredDB(const db::Endpoint& target) {
  return std::ranges::any_of(ConfiguredDBEndpoints(), [&](const db::Endpoint& known) {
    return NormDBHost(known.Host) == NormDBHost(target.Host) && Trim(known.Port) == Trim(target.Port) &&
           known.User == target.User;
  });
}

db::ConnConfig FormConfig(const DBTestRequest& request) {
  return db::ConnConfig()
      .Set("host", FirstNonBlank(request.Host, kDefaultHost))
      .Set("port", request.Port == 0 ? std::string(kDefaultPort) : std::to_string(request.Port))
      .Set("user", Or(request.User, kDefaultName))
      .Set("dbname", Or(request.Database, kDefaultName));
}

Result<std::string> ConnectAndVersion(const Context& ctx, const DBTestRequest& request) {
  const db::ConnConfig config = TRY(ProbeConfig(request));
  const CancelScope limited = ctx.WithTimeout(kTimeout);
  db::Conn conn = TRY(db::Conn::Connect(limited, config));
  return conn.QueryOne<std::string>(limited, "SELECT version()");
}

DBTestResult OutcomeForURL(const Result<std::string>& version) {
  if (version) return {.Version = *version, .Target = "DATABASE_URL"};
  if (version.Is(kErrDeadlineExceeded)) {
    return {.Error = "Connection timed out after 8s — check host/port and firewall."};
  }
  return {.Error = version.error().Message()};
}

DBTestResult OutcomeForForm(const Result<std::string>& version, const db::ConnConfig& form) {
  const std::string address = form.Get("host") + ":" + form.Get("port");
  if (version) return {.Version = *version, .Target = address};
  const Error& error = version.error();
  if (error.As<db::ServerError>()) return {.Error = fmt::format("{} (reached {})", error, address)};
  return {.Error = error.Is(kErrDeadlineExceeded)
                       ? fmt::format("Connection to {} timed out after 8s — check host/port and firewall.",
                                     address)
                       : fmt::format("{} (tried {})", error, address),
          .Tried = {address}};
}

}  // namespace

Result<db::ConnConfig> ProbeConfig(const DBTestRequest& request) {
  Result<db::ConnConfig> probe =
      request.DatabaseURL.empty() ? FormConfig(request) : ParseURL(request.DatabaseURL);
  if (!probe || probe->Get("user").empty() || !probe->Get("password").empty()) return probe;
  if (!request.Password.empty()) {
    probe->Set("password", request.Password);
  } else if (MatchesConfiguredDB(probe->Target())) {
    probe->Set("password", config::Get("PGPASSWORD"));
  }
  return probe;
}

DBTestResult TestDatabase(const Context& ctx, const DBTestRequest& request) {
  const Result<std::string> version = ConnectAndVersion(ctx, request);
  return request.DatabaseURL.empty() ? OutcomeForForm(version, FormConfig(request)) : OutcomeForURL(version);
}

}  // namespace qv::setup
