#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::db {

inline constexpr ErrorKind kErrNoRows{"no rows in result set"};
inline constexpr ErrorKind kErrTxClosed{"tx is closed"};
inline constexpr ErrorKind kErrConnClosed{"conn closed"};
inline constexpr ErrorKind kErrLink{"the connection failed"};  // Only a kind; libpq supplies the words.
inline constexpr ErrorKind kErrCommitRolledBack{"commit unexpectedly resulted in rollback"};

// What the server said when it refused a statement or a login: `err.As<db::ServerError>()`. An error
// without it never got the server's answer: it was unreachable, the link broke or the context ended.
struct ServerError {
  std::string Severity;
  std::string Code;  // The SQLSTATE.
  std::string Message;
  std::string Detail;
  std::string Constraint;
};

inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kUndefinedTable = "42P01";
inline constexpr std::string_view kUndefinedColumn = "42703";

// Empty when the error is not the server's.
inline std::string SqlState(const Error& error) {
  const auto* server = error.As<ServerError>();
  return server ? server->Code : std::string();
}

// Whether the server could not be reached, went away or is starting, so that a later try may succeed.
inline bool IsOutage(const Error& error) {
  const std::string state = SqlState(error);
  return error.Is(kErrLink) || error.Is(kErrConnClosed) || state == "57P01" || state == "57P02" ||
         state == "57P03";
}

inline bool IsUniqueViolation(const Error& error) { return SqlState(error) == kUniqueViolation; }

}  // namespace qv::db
