/*
 * Turns a failed libpq result or connection into an Error. Where the server gave an SQLSTATE, the
 * error carries a ServerError; otherwise it gets the kind kErrLink, which IsOutage counts as an
 * outage. Statement errors come with separate fields, whereas a refused login has to be read out
 * of libpq's text.
 */
#include "platform/db/diagnostics.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <libpq-fe.h>

#include "base/text.h"
#include "platform/db/errors.h"

namespace qv::db {
namespace {

constexpr size_t kCodeSize = 5;

Error ToError(ServerError server) {
  // Formatted first, because the next line moves the strings away.
  const Error error = Errorf("{}: {} (SQLSTATE {})", server.Severity, server.Message, server.Code);
  return error.WithDetail(std::move(server));
}

// Reads "connection to server at ... failed: FATAL:  28P01: password authentication failed ...".
std::optional<ServerError> ParseRefusal(std::string_view line) {
  const auto [before, rest, found] = Cut(line, ":  ");
  const auto [code, message, has_code] = Cut(rest, ": ");
  // For the sample line above, code is "28P01". Text that merely has the same separators fails
  // this check and stays a link failure.
  if (!has_code || code.size() != kCodeSize ||
      code.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") != code.npos) {
    return std::nullopt;
  }
  return ServerError{.Severity = "FATAL", .Code = std::string(code), .Message = std::string(message)};
}

}  // namespace

Error StatementError(const pg_result* result) {
  const auto field = [result](int code) {
    const char* value = PQresultErrorField(result, code);
    return std::string(value ? value : "");
  };
  // libpq made this result itself, without an answer from the server.
  if (field(PG_DIAG_SQLSTATE).empty()) {
    return Error(CollapseSpace(PQresultErrorMessage(result))).WithKind(kErrLink);
  }
  return ToError({.Severity = FirstNonEmpty(field(PG_DIAG_SEVERITY_NONLOCALIZED), field(PG_DIAG_SEVERITY)),
                  .Code = field(PG_DIAG_SQLSTATE),
                  .Message = field(PG_DIAG_MESSAGE_PRIMARY),
                  .Detail = field(PG_DIAG_MESSAGE_DETAIL),
                  .Constraint = field(PG_DIAG_CONSTRAINT_NAME)});
}

Error ConnectError(const pg_conn* conn) {
  const std::string_view report = PQerrorMessage(conn);
  // libpq may report several attempts, one per address; the first line with a code decides.
  for (const std::string_view line : Lines(report)) {
    if (auto refusal = ParseRefusal(line)) return ToError(std::move(*refusal));
  }
  // libpq hangs up by itself here, but the server was reached and would not let us in.
  if (PQconnectionNeedsPassword(conn) != 0) {
    return ToError(
        {.Severity = "FATAL",
         .Code = "28P01",
         .Message = fmt::format("password authentication failed for user \"{}\": no password supplied",
                                PQuser(conn))});
  }
  return Error(CollapseSpace(report)).WithKind(kErrLink);
}

}  // namespace qv::db
