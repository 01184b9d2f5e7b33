/*
 * Judges whether a PostgreSQL server can be used, from its version, its vector extension and the
 * rights of the connected role. Check runs the whole path: ParseURL bounds the time-out, Connect
 * opens, Inspect queries, and Judge turns an unfit report into an error that carries the report,
 * which ReportOf takes out again. ApplicationURL stands apart: it derives a URL from the
 * administrator's settings and sends no query.
 */
#include "platform/dbprovision/server.h"

#include <cstdint>

#include "base/text.h"
#include "base/url.h"

namespace qv::dbprovision {
namespace internal {
namespace {

constexpr int64_t kConnectTimeoutSeconds = 8;

}  // namespace

Result<db::ConnConfig> ParseURL(std::string_view url) {
  auto config = db::ConnConfig::Parse(url);
  if (!config) return Errorf("not a valid PostgreSQL connection URL");
  // What does not parse counts as 0, and libpq takes 0 as waiting without end. So 0, -1 and 30 all
  // become 8, while 5 stays.
  const int64_t timeout = ParseInt(config->Get("connect_timeout")).value_or(0);
  if (timeout <= 0 || timeout > kConnectTimeoutSeconds) {
    config->Set("connect_timeout", std::to_string(kConnectTimeoutSeconds));
  }
  return config;
}

Result<db::Conn> Connect(const Context& ctx, std::string_view url) {
  return db::Conn::Connect(ctx, TRY(ParseURL(url)));
}

Result<Report> Inspect(const Context& ctx, db::Conn& conn) {
  // Integer division leaves the major version: 160004 / 10000 is 16. The last column is true for a
  // superuser and for the owner of the current database.
  Report report = TRY(conn.QueryOne<Report>(ctx, R"sql(
      SELECT current_setting('server_version'),
             current_setting('server_version_num')::int / 10000,
             EXISTS (SELECT 1 FROM pg_available_extensions WHERE name = 'vector'),
             EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'vector'),
             (SELECT rolsuper FROM pg_roles WHERE rolname = current_user)
               OR (SELECT pg_get_userbyid(datdba) = current_user
                   FROM pg_database WHERE datname = current_database()))sql"));
  TRY(Judge(report));
  return report;
}

Result<Rights> ReadRights(const Context& ctx, db::Conn& conn) {
  return conn.QueryOne<Rights>(
      ctx, "SELECT rolsuper, rolcreaterole, rolcreatedb FROM pg_roles WHERE rolname = current_user");
}

std::string ApplicationURL(const db::ConnConfig& admin, std::string_view role, std::string_view password,
                           std::string_view database) {
  const db::Endpoint target = admin.Target();
  // Of a list such as "db1,db2" the first host counts. A host that starts with "/" is the
  // directory of a Unix socket, which TCP cannot reach, so loopback takes its place.
  std::string_view host = Cut(target.Host, ",").Before;
  if (host.empty() || host.starts_with('/')) host = "127.0.0.1";

  // A mode that verifies the server is of no use without the certificate to verify it by.
  url::Values tls;
  for (const std::string_view keyword : {"sslmode", "sslrootcert"}) {
    if (const std::string value = admin.Get(keyword); !value.empty()) tls.Set(keyword, value);
  }
  const url::URL address{.Scheme = "postgresql",
                         .User = url::UserInfo{std::string(role), std::string(password)},
                         .Host = url::JoinHostPort(host, Or(Cut(target.Port, ",").Before, "5432")),
                         .Path = "/" + std::string(database),
                         // libpq does not read "+" as a blank.
                         .RawQuery = ReplaceAll(tls.Encode(), "+", "%20")};
  return address.String();
}

}  // namespace internal

Status Judge(const Report& report) {
  if (report.Major < kMinMajor) return Error(kErrTooOld).WithDetail(report);
  // Either is enough: an extension already installed in this database passes even when the server
  // no longer lists it as available.
  if (!report.VectorAvailable && !report.VectorInstalled) return Error(kErrNoVector).WithDetail(report);
  return {};
}

Report ReportOf(const Error& error) {
  // An error without a report gives a default Report, so a caller cannot tell the two apart by the
  // result alone.
  const Report* report = error.As<Report>();
  return report != nullptr ? *report : Report();
}

Result<Report> Check(const Context& ctx, std::string_view url) {
  db::Conn conn = TRY(internal::Connect(ctx, url));
  return internal::Inspect(ctx, conn);
}

}  // namespace qv::dbprovision
