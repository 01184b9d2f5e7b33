/*
 * Turns connection and transaction calls into statements on a Session. A Conn and the transactions
 * begun on it share one Session, and nested transactions are savepoints within it. An empty
 * session pointer means closed: statements then return an error, and rolling back or discarding
 * again does nothing.
 */
#include <string>
#include <utility>

#include "base/text.h"
#include "platform/db/db.h"
#include "platform/db/session.h"

namespace qv::db {
namespace {

constexpr Duration kRollbackTimeout = 5s;

}  // namespace

Result<int64_t> Execer::RowsAffected(const Context& ctx, std::string_view sql,
                                     std::span<const Param> params) {
  return TRY(Run(ctx, sql, params)).Affected();
}

Result<Conn> Conn::Connect(const Context& ctx, const ConnConfig& config) {
  return Conn(TRY(Session::Open(ctx, config, Session::Outages::kCallers)));
}

Result<Rows> Conn::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (!session_) return kErrConnClosed;
  return session_->Run(ctx, sql, params);
}

Status Conn::Listen(const Context& ctx, std::string_view channel) {
  // LISTEN takes no parameters, so the name is quoted into the statement, which also keeps its
  // upper case.
  TRY(Exec(ctx, "LISTEN " + QuoteIdentifier(channel)));
  return {};
}

Result<Notification> Conn::WaitForNotification(const Context& ctx) {
  if (!session_) return kErrConnClosed;
  return session_->WaitForNotification(ctx);
}

std::vector<Notification> Conn::TakeNotifications() {
  if (!session_) return {};
  return session_->TakeNotifications();
}

void Conn::Discard() {
  if (const auto session = std::exchange(session_, nullptr)) session->Close();
}

Result<Tx> Conn::Begin(const Context& ctx, TxOptions options) {
  TRY(Exec(ctx, fmt::format("BEGIN{}{}", options.RepeatableRead ? " ISOLATION LEVEL REPEATABLE READ" : "",
                            options.ReadOnly ? " READ ONLY" : "")));
  return Tx(session_, "");
}

Result<Rows> Tx::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  if (!session_) return kErrTxClosed;
  return session_->Run(ctx, sql, params);
}

Result<Tx> Tx::Begin(const Context& ctx, TxOptions) {
  if (!session_) return kErrTxClosed;
  std::string savepoint = session_->NewSavepointName();
  TRY(Exec(ctx, "SAVEPOINT " + savepoint));
  return Tx(session_, std::move(savepoint));
}

Status Tx::Commit(const Context& ctx) {
  const Result<Rows> answer = Run(ctx, savepoint_.empty() ? "COMMIT" : "RELEASE SAVEPOINT " + savepoint_, {});
  if (!answer) {
    // The session is still held here, so Rollback can end what is left. After a failed RELEASE it
    // returns to the savepoint, and the outer transaction can go on.
    Rollback();
    return answer.error();
  }
  session_.reset();
  // PostgreSQL answers COMMIT in a failed transaction without an error; only the command tag tells
  // that nothing was saved.
  if (answer->CommandTag() == "ROLLBACK") return kErrCommitRolledBack;
  return {};
}

void Tx::Rollback() {
  const auto session = std::exchange(session_, nullptr);
  if (!session || !session->InTransaction()) return;
  // The caller's context may have ended already, so the rollback gets its own, with a limit
  // because destructors wait for it.
  const auto ctx = Context::Background().WithTimeout(kRollbackTimeout);
  const std::string sql =
      savepoint_.empty() ? "ROLLBACK" : fmt::format("ROLLBACK TO {0}; RELEASE {0}", savepoint_);
  // A session left inside a transaction must not be used again. Closing it makes the server roll
  // back.
  if (!session->Run(ctx, sql)) session->Close();
}

// A quote inside the name is doubled: a"b becomes "a""b".
std::string QuoteIdentifier(std::string_view name) { return '"' + ReplaceAll(name, "\"", "\"\"") + '"'; }

// The E form means the same whatever standard_conforming_strings says.
std::string QuoteLiteral(std::string_view text) {
  return fmt::format("{}'{}'", text.contains('\\') ? "E" : "",
                     ReplaceEach(text, {{"'", "''"}, {"\\", "\\\\"}}));
}

}  // namespace qv::db
