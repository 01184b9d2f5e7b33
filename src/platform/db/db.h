#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/db/codec.h"
#include "platform/db/conn_config.h"
#include "platform/db/errors.h"
#include "platform/db/rows.h"

// PostgreSQL. This is the one header that users of the database include.
//
//   int64_t changed = TRY(db.Exec(ctx, "UPDATE tasks SET status = $2 WHERE id = $1", id, "done"));
//   auto title = TRY(db.QueryOne<std::string>(ctx, "SELECT title FROM tasks WHERE id = $1", id));
//   auto repos = TRY(db.Query<Repo>(ctx, "SELECT id, name FROM repos WHERE id = ANY($1)", ids));
//
// codec.h lists the types of parameters and columns, rows.h what a row can be read into.
namespace qv::config {
struct Settings;
}

namespace qv::db {

class Pool;
class Session;
class Tx;

// The parameters of a statement that is put together at run time. Pass it as the only argument.
//
//   if (repo) sql += " AND repo_id = " + params.Add(*repo);
class Params {
 public:
  // Returns the placeholder of the new parameter: "$1", "$2" and so on.
  template <class T>
  std::string Add(const T& value) {
    values_.push_back(ToParam(value));
    return "$" + std::to_string(values_.size());
  }

  operator std::span<const Param>() const { return values_; }

 private:
  std::vector<Param> values_;
};

struct TxOptions {
  bool RepeatableRead = false;
  bool ReadOnly = false;
};

// Runs statements: a Pool, a Conn or a Tx. When the context ends during a statement, the server is told to
// cancel it and its connection is closed, which ends a transaction on that connection too.
class Execer {
 public:
  virtual ~Execer() = default;

  // Returns the number of rows affected. Without arguments `sql` may hold several statements.
  template <class... Args>
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args&... args) {
    return RowsAffected(ctx, sql, Bind(args...));
  }

  template <class Row, class... Args>
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, const Args&... args) {
    return ReadAll<Row>(Run(ctx, sql, Bind(args...)));
  }

  // The first row, or kErrNoRows.
  template <class Row, class... Args>
  Result<Row> QueryOne(const Context& ctx, std::string_view sql, const Args&... args) {
    return ReadFirst<Row>(Run(ctx, sql, Bind(args...)));
  }

  // The first row, if there is one.
  template <class Row, class... Args>
  Result<std::optional<Row>> QueryOptional(const Context& ctx, std::string_view sql, const Args&... args) {
    return ReadFirstIfAny<Row>(Run(ctx, sql, Bind(args...)));
  }

  // The rows unread, for a caller that skips those it cannot read or that does not know the columns.
  template <class... Args>
  Result<Rows> QueryRows(const Context& ctx, std::string_view sql, const Args&... args) {
    return Run(ctx, sql, Bind(args...));
  }

  // Inside a transaction this opens a savepoint, and the options do not apply.
  virtual Result<Tx> Begin(const Context& ctx, TxOptions options = {}) = 0;

 protected:
  virtual Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) = 0;

 private:
  template <class... Args>
  static std::array<Param, sizeof...(Args)> Bind(const Args&... args) {
    return {ToParam(args)...};
  }
  static std::span<const Param> Bind(const Params& params) { return params; }

  Result<int64_t> RowsAffected(const Context& ctx, std::string_view sql, std::span<const Param> params);
};

// A transaction. It rolls back unless committed, also after its context has ended. For one thread at a time.
class [[nodiscard]] Tx final : public Execer {
 public:
  Tx(Tx&& other) noexcept = default;
  Tx& operator=(Tx&&) = delete;
  ~Tx() override { Rollback(); }

  // Ends the transaction, whatever the outcome. kErrCommitRolledBack when one of its statements had failed.
  Status Commit(const Context& ctx);

  // Does nothing once the transaction has ended.
  void Rollback();

  Result<Tx> Begin(const Context& ctx, TxOptions options = {}) override;

 private:
  friend class Conn;

  Tx(std::shared_ptr<Session> session, std::string savepoint)
      : session_(std::move(session)), savepoint_(std::move(savepoint)) {}

  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) override;

  std::shared_ptr<Session> session_;
  std::string savepoint_;  // Empty for the outermost transaction.
};

struct Notification {
  std::string Channel;
  std::string Payload;
};

// One connection, held for what outlasts a statement: a session's advisory lock, or LISTEN. Destroying it
// gives it back to its pool, or closes it if it has none. For one thread at a time.
class [[nodiscard]] Conn final : public Execer {
 public:
  // Opens a connection that belongs to no pool. A refusal by the server carries a ServerError. Its failures
  // are the caller's to answer: no OutageWatch learns of them.
  static Result<Conn> Connect(const Context& ctx, const ConnConfig& config);

  // A connection that has listened is never reused.
  Status Listen(const Context& ctx, std::string_view channel);

  // The end of the context leaves the connection open and listening.
  Result<Notification> WaitForNotification(const Context& ctx);
  // Those that have come, without waiting. A lost connection is found by the next wait.
  std::vector<Notification> TakeNotifications();

  // Closes the connection now, so that the server drops its locks and nobody else is handed it.
  void Discard();

  Result<Tx> Begin(const Context& ctx, TxOptions options = {}) override;

 private:
  friend class Pool;

  explicit Conn(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) override;

  std::shared_ptr<Session> session_;
};

// Connections that are opened on demand and shared by all threads. Those that the server has closed are
// replaced, so the pool outlives a restart of the server.
class Pool final : public Execer {
 public:
  Pool(ConnConfig config, int max_conns);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;

  // Waits while all connections are in use.
  Result<Conn> Acquire(const Context& ctx);

  Status Ping(const Context& ctx);
  Result<Tx> Begin(const Context& ctx, TxOptions options = {}) override;

  // For opening a dedicated connection to the same database.
  const ConnConfig& Config() const { return config_; }
  int MaxConns() const { return max_conns_; }

 private:
  class Stock;

  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params) override;

  const ConnConfig config_;
  const int max_conns_;
  const std::shared_ptr<Stock> stock_;
};

// The pool for the configured database, sized for the worker's concurrency. It connects on first use.
Result<std::unique_ptr<Pool>> NewPool(const config::Settings& settings);

// For the few statements that take no parameters, such as CREATE ROLE.
std::string QuoteIdentifier(std::string_view name);
std::string QuoteLiteral(std::string_view text);

}  // namespace qv::db
