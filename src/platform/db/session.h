#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "os/socket.h"
#include "platform/db/db.h"

struct pg_conn;

namespace qv::db {

// One libpq connection, driven without blocking so that a context can end any wait. Private to the package.
class Session {
 public:
  // Whether the outages that the session meets are noted for the thread's OutageWatch: those of the program's
  // own database are, those of a server that a caller only tries are not.
  enum class Outages { kNoted, kCallers };

  static Result<std::unique_ptr<Session>> Open(const Context& ctx, const ConnConfig& config, Outages outages);

  Session(os::SocketWaiter waiter, Outages outages);

  // Without parameters `sql` may hold several statements; the answer is then that of the last.
  Result<Rows> Run(const Context& ctx, std::string_view sql, std::span<const Param> params = {});

  Result<Notification> WaitForNotification(const Context& ctx);
  std::vector<Notification> TakeNotifications();

  void Close() { conn_.reset(); }
  bool InTransaction() const;

  // Whether it is open, outside a transaction, not listening, and not hung up on by the server.
  bool Reusable() const;

  std::string NewSavepointName() { return "sp_" + std::to_string(++savepoints_); }

 private:
  Status Handshake(const Context& ctx);
  Status PinOutputStyles(const Context& ctx);

  Result<Rows> Exchange(const Context& ctx, std::string_view sql, std::span<const Param> params);

  Result<Rows> RunPrepared(const Context& ctx, const std::string& sql, std::span<const Param> params);
  Result<std::string> Prepare(const Context& ctx, const std::string& sql, std::span<const Param> params,
                              bool keep);
  Result<Rows> Execute(const Context& ctx, const std::string& statement, std::span<const Param> params);

  // Finishes the exchange that a PQsend function began; `sent` is what that returned.
  Result<Rows> Complete(const Context& ctx, int sent);
  Status Flush(const Context& ctx);
  Status AwaitResult(const Context& ctx);
  Status Receive(const Context& ctx, os::SocketEvent event);
  void Abandon();
  Error LinkError() const;

  std::unique_ptr<pg_conn, void (*)(pg_conn*)> conn_;
  os::SocketWaiter waiter_;
  // By the number of each statement's text, the number of the name under which it is prepared, or 0.
  std::vector<int> prepared_;
  int named_ = 0;
  int savepoints_ = 0;
  bool listening_ = false;
  Outages outages_;
};

}  // namespace qv::db
