#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

// Tells whether a PostgreSQL server can hold the system's database, and prepares one that can. Connecting
// takes 8 s at most and sends no password but the one in the URL.
//
// An error that arises once the server has been looked at carries its Report: see ReportOf.
namespace qv::dbprovision {

inline constexpr int kMinMajor = 16;
inline constexpr std::string_view kDefaultName = "quorvantelisk";

inline constexpr ErrorKind kErrTooOld{"PostgreSQL 16 or newer is required"};
inline constexpr ErrorKind kErrNoVector{"the pgvector extension is not installed on this PostgreSQL server"};

struct Report {
  std::string ServerVersion;
  int Major = 0;
  // Whether the server has pgvector, and whether it is enabled in the connected database.
  bool VectorAvailable = false;
  bool VectorInstalled = false;
  // The login is a superuser or owns the connected database.
  bool CanCreateExtension = false;

  static void Fields(auto& self, auto&& field) {
    field("server_version", self.ServerVersion);
    field("major", self.Major);
    field("vector_available", self.VectorAvailable);
    field("vector_installed", self.VectorInstalled);
    field("can_create_extension", self.CanCreateExtension);
  }
};

struct ProvisionResult {
  // Holds the new role's password.
  std::string URL;
  std::string Role;
  std::string Database;
  // Of the administrator's connection.
  dbprovision::Report Report;
  // False only when somebody else created the database at the same moment.
  bool DatabaseCreated = false;
};

// Fails with kErrTooOld or kErrNoVector for a server that will not do.
Result<Report> Check(const Context& ctx, std::string_view url);

// The verdict of Check on a server with this report.
Status Judge(const Report& report);

// What was known of the server when Check or Provision failed; empty when it was not reached.
Report ReportOf(const Error& error);

// Creates a role with a fresh password and a database with pgvector that it owns, and makes sure that the
// role can log in. An empty name is kDefaultName; names that are taken get a suffix from "_2" to "_99". A
// failure undoes nothing.
Result<ProvisionResult> Provision(const Context& ctx, std::string_view admin_url, std::string_view role = {},
                                  std::string_view database = {});

// The first of LocalAdminCandidates that may create roles and databases, or "".
std::string FindLocalAdmin(const Context& ctx);

// Connection texts without a password for the local server, as the system's user and as "postgres".
std::vector<std::string> LocalAdminCandidates();
std::vector<std::string> LocalAdminCandidates(std::string_view os_user);

// How to install pgvector on "windows", "darwin" or another system. A `major` of 0 is an unknown version.
std::vector<std::string> InstallHint(std::string_view system, int major);

}  // namespace qv::dbprovision
