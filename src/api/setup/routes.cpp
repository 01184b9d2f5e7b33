#include "api/setup/routes.h"

#include <functional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "os/system.h"
#include "platform/dbprovision/dbprovision.h"
#include "setup/database_url.h"
#include "setup/scan.h"

namespace qv::api::setup {
namespace {

constexpr Duration kScanTimeout = 20s;
constexpr Duration kDatabaseTimeout = 60s;

struct SetupDatabaseRequest {
  std::string AdminURL;
  bool Local = false;
  std::string DatabaseURL;

  static void Fields(auto& self, auto&& field) {
    field("admin_url", self.AdminURL);
    field("local", self.Local);
    field("database_url", self.DatabaseURL);
  }
};

struct ReadyDatabase {
  std::string URL;
  json::Object Facts;  // For the answer.
};

Error Unfit(std::string_view code, std::string_view detail) {
  return httpapi::Refuse(WriteJSON(422, {{"code", code}, {"detail", detail}}));
}

// The refusal for a failed check or provisioning.
Error ServerFailure(const Error& error) {
  const dbprovision::Report server = dbprovision::ReportOf(error);
  json::Object body{{"detail", error.Message()}};
  if (!server.ServerVersion.empty()) body.Set("server_version", server.ServerVersion);
  int status = 422;
  if (error.Is(dbprovision::kErrNoVector)) {
    body.Set("code", "no_pgvector");
    body.Set("hints", dbprovision::InstallHint(os::kName, server.Major));
  } else if (error.Is(dbprovision::kErrTooOld)) {
    body.Set("code", "too_old");
  } else {
    body.Set("code", "failed");
    status = 502;
  }
  return httpapi::Refuse(WriteJSON(status, body));
}

Result<ReadyDatabase> ProvisionDatabase(const Context& ctx, std::string_view given_admin_url) {
  const std::string admin_url =
      given_admin_url.empty() ? dbprovision::FindLocalAdmin(ctx) : std::string(given_admin_url);
  if (admin_url.empty()) {
    return Unfit("no_local_admin",
                 "No local PostgreSQL administrator login works for the user the worker runs as — enter an "
                 "administrator login instead.");
  }
  const auto made = dbprovision::Provision(ctx, admin_url);
  if (!made) return ServerFailure(made.error());
  return ReadyDatabase{
      made->URL,
      {{"server_version", made->Report.ServerVersion}, {"role", made->Role}, {"database", made->Database}}};
}

Result<ReadyDatabase> CheckDatabase(const Context& ctx, std::string_view url) {
  if (url.empty()) return DetailErr(422, "give an administrator login, the local login, or a database URL");
  const auto server = dbprovision::Check(ctx, url);
  if (!server) return ServerFailure(server.error());
  if (!server->VectorInstalled && !server->CanCreateExtension) {
    return Unfit(
        "no_rights",
        "pgvector is installed on the server but not enabled in this database, and this login cannot "
        "enable it. Run CREATE EXTENSION vector there as a superuser, or use an administrator login.");
  }
  return ReadyDatabase{std::string(url), {{"server_version", server->ServerVersion}}};
}

Reply SetupDatabase(const Request& request) {
  const auto body = TRY(OrDetail(BindJSON<SetupDatabaseRequest>(request), 422, "invalid body"));
  const CancelScope ctx = request.Ctx.WithTimeout(kDatabaseTimeout);
  const std::string_view admin_url = Trim(body.AdminURL);
  const ReadyDatabase database =
      TRY(body.Local || !admin_url.empty() ? ProvisionDatabase(ctx, admin_url)
                                           : CheckDatabase(ctx, Trim(body.DatabaseURL)));
  const std::string_view stored_in =
      TRY(OrDetail(qv::setup::StoreDatabaseURL(ctx, database.URL), 500,
                   "the database is ready, but its URL could not be saved: {}"));
  json::Object answer{{"ok", true}, {"stored_in", stored_in}, {"restart_required", true}};
  answer.Merge(database.Facts);
  return WriteJSON(200, answer);
}

Reply SetupScanRoute(const Deps& deps, const Request& request) {
  const qv::setup::SetupReport report =
      qv::setup::SetupScan(request.Ctx.WithTimeout(kScanTimeout), deps.Pool);
  if (request.Query("format") != "markdown") return WriteJSON(200, report);
  return httpapi::WriteBytes(200, "text/markdown; charset=utf-8", report.Markdown(qv::setup::Actions::kShow));
}

}  // namespace

void Register(Router& router, const Deps& deps) {
  router.Handle("GET /internal/setup/scan", Access::kOpen, std::bind_front(SetupScanRoute, deps));
  router.Handle("POST /internal/setup/database", Access::kStrict, SetupDatabase);
}

}  // namespace qv::api::setup
