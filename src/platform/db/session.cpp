#include "platform/db/session.h"

#include <algorithm>
#include <bit>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/db/diagnostics.h"
#include "platform/db/outage_watch.h"
#include "platform/db/storable.h"

namespace qv::db {
namespace {

constexpr int kMaxPrepared = 512;
constexpr size_t kMaxNumbered = 4096;
constexpr auto kCancelPatience = 250ms;

// Each statement text with its parameter types gets a number, the same in every session, and the text is kept
// once for the process: a session only records under which name it prepared each number. The pool's
// connections run the same few hundred statements, and each of them kept a copy of every text it had run,
// taken a piece at a time whenever a task first ran a statement on it; with no statement kept at all, a
// worker held about 1 MB less after 100 tasks. Past the limit a text gets no number, and the unnamed
// statement serves.
class Numbering {
 public:
  std::optional<size_t> Of(std::string_view key) {
    {
      const std::shared_lock reading(mutex_);
      if (const size_t* known = FindOrNull(numbers_, key)) return *known;
    }
    const std::scoped_lock writing(mutex_);
    if (const size_t* known = FindOrNull(numbers_, key)) return *known;
    if (numbers_.size() == kMaxNumbered) return std::nullopt;
    return numbers_.emplace(key, numbers_.size()).first->second;
  }

 private:
  std::shared_mutex mutex_;
  HashedStringMap<size_t> numbers_;
};

Numbering& Statements() {
  static auto* const numbering = new Numbering;  // Sessions may outlive static destruction.
  return *numbering;
}

// Named statements are counted from 1, as qv_1, qv_2 and so on; 0 is the unnamed one.
std::string StatementName(int number) { return number > 0 ? fmt::format("qv_{}", number) : ""; }

// libpq's cancel request blocks for as long as the server is silent, and nothing can interrupt it. A thread
// that owns only the request makes it, and is left behind if the server does not answer.
void RequestCancel(PGconn* conn) {
  std::packaged_task<void()> request([cancel = PQgetCancel(conn)] {
    char reason[256];
    PQcancel(cancel, reason, sizeof reason);
    PQfreeCancel(cancel);
  });
  const std::future<void> done = request.get_future();
  std::jthread sender(std::move(request));
  if (done.wait_for(kCancelPatience) != std::future_status::ready) sender.detach();
}

// The schema changed under a prepared statement, or the server has forgotten it.
bool IsStaleStatement(const Error& error) {
  const std::string code = SqlState(error);
  return code == "0A000" || code == "26000";
}

bool IsCopy(ExecStatusType status) {
  return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

bool MayBeRefusedAsJSON(const Param& param) { return param.Text && HasUnstorableEscape(*param.Text); }

}  // namespace

Session::Session(os::SocketWaiter waiter, Outages outages)
    : conn_(nullptr, PQfinish), waiter_(std::move(waiter)), outages_(outages) {}

Result<std::unique_ptr<Session>> Session::Open(const Context& ctx, const ConnConfig& config,
                                               Outages outages) {
  TRY(ctx.Check());
  auto session = std::make_unique<Session>(TRY(os::SocketWaiter::Create()), outages);
  // libpq applies connect_timeout only to its blocking connect.
  const int64_t limit = ParseInt(config.Get("connect_timeout")).value_or(0);
  const auto connecting =
      limit > 0 ? ctx.WithTimeout(FromSeconds(static_cast<double>(limit))) : ctx.WithCancel();
  session->conn_.reset(PQconnectStart(config.ConnInfo().c_str()));
  Status opened = session->Handshake(connecting);
  if (opened) opened = session->PinOutputStyles(connecting);
  if (opened) return session;

  const Error cause =
      connecting.Done() && !ctx.Done() ? Error("timeout expired").WithKind(kErrLink) : opened.error();
  const Endpoint target = config.Target();
  const Error failed = cause.Wrap("failed to connect to `user={} database={}`", target.User, target.Database);
  if (outages == Outages::kNoted) NoteOutage(failed);
  return failed;
}

Status Session::Handshake(const Context& ctx) {
  PGconn* conn = conn_.get();
  if (PQstatus(conn) == CONNECTION_BAD) return LinkError();
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK; step = PQconnectPoll(conn)) {
    if (step == PGRES_POLLING_FAILED) return ConnectError(conn);
    const auto event = step == PGRES_POLLING_READING ? os::SocketEvent::kRead : os::SocketEvent::kWrite;
    TRY(waiter_.Wait(ctx, PQsocket(conn), event));
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  if (PQsetnonblocking(conn, 1) != 0) return LinkError();
  return {};
}

Status Session::PinOutputStyles(const Context& ctx) {
  const auto has = [this](const char* name, std::string_view style) {
    const char* value = PQparameterStatus(conn_.get(), name);
    return value != nullptr && std::string_view(value).starts_with(style);
  };
  if (!has("DateStyle", "ISO") || !has("IntervalStyle", "postgres") ||
      has("IntervalStyle", "postgres_verbose")) {
    TRY(Run(ctx, "SET DateStyle = ISO; SET IntervalStyle = postgres"));
  }
  return {};
}

Result<Rows> Session::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  Result<Rows> rows = Exchange(ctx, sql, params);
  if (!rows && outages_ == Outages::kNoted) NoteOutage(rows.error());
  return rows;
}

Result<Rows> Session::Exchange(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  TRY(ctx.Check());
  if (!conn_) return kErrConnClosed;
  if (sql.contains('\0')) return Error("statement holds a NUL byte");
  const std::string text(sql);
  if (params.empty()) return Complete(ctx, PQsendQuery(conn_.get(), text.c_str()));
  return RunPrepared(ctx, text, params);
}

Result<Rows> Session::RunPrepared(const Context& ctx, const std::string& sql, std::span<const Param> params) {
  std::string key = sql;
  for (const Param& param : params) {
    key.append(1, '\0').append(std::to_string(std::to_underlying(param.Type)));
  }
  const std::optional<size_t> number = Statements().Of(key);
  if (number && *number < prepared_.size() && prepared_[*number] != 0) {
    Result<Rows> rows = Execute(ctx, StatementName(prepared_[*number]), params);
    if (rows || !IsStaleStatement(rows.error())) return rows;
    prepared_[*number] = 0;
    if (!conn_ || InTransaction()) return rows;
  }
  const std::string name = TRY(Prepare(ctx, sql, params, number.has_value()));
  if (number && !name.empty()) {
    if (*number >= prepared_.size()) prepared_.resize(std::min(kMaxNumbered, std::bit_ceil(*number + 1)));
    prepared_[*number] = named_;
  }
  return Execute(ctx, name, params);
}

// The unnamed statement, which the next one replaces, serves one that is not to be kept and any past the
// limit.
Result<std::string> Session::Prepare(const Context& ctx, const std::string& sql,
                                     std::span<const Param> params, bool keep) {
  std::vector<Oid> types;
  for (const Param& param : params) types.push_back(std::to_underlying(param.Type));
  const std::string name = StatementName(keep && named_ < kMaxPrepared ? named_ + 1 : 0);
  TRY(Complete(ctx, PQsendPrepare(conn_.get(), name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                                  types.data())));
  if (!name.empty()) ++named_;
  return name;
}

Result<Rows> Session::Execute(const Context& ctx, const std::string& statement,
                              std::span<const Param> params) {
  // Only the server knows which parameters it will read as JSON. It is asked in the rare case that matters.
  std::vector<Param> repaired;
  if (std::ranges::any_of(params, MayBeRefusedAsJSON)) {
    const Rows description = TRY(Complete(ctx, PQsendDescribePrepared(conn_.get(), statement.c_str())));
    repaired.assign(params.begin(), params.end());
    for (int i = 0; Param & param : repaired) {
      if (IsJSON(description.ParamType(i++)) && param.Text) param.Text = StorableJSON(std::move(*param.Text));
    }
    params = repaired;
  }
  std::vector<const char*> values;
  for (const Param& param : params) values.push_back(param.Text ? param.Text->c_str() : nullptr);
  return Complete(ctx, PQsendQueryPrepared(conn_.get(), statement.c_str(), static_cast<int>(values.size()),
                                           values.data(), nullptr, nullptr, 0));
}

Result<Rows> Session::Complete(const Context& ctx, int sent) {
  std::optional<Rows> last;
  std::optional<Error> refusal;
  Status link = sent != 0 ? Flush(ctx) : LinkError();
  while (link && (link = AwaitResult(ctx))) {
    PGresult* result = PQgetResult(conn_.get());
    if (result == nullptr) break;
    last.emplace(result);
    const ExecStatusType status = PQresultStatus(result);
    if (IsCopy(status)) link = Error("COPY is not supported");
    if (!refusal && (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE)) {
      refusal = StatementError(result);
    }
    listening_ = listening_ || last->CommandTag() == "LISTEN";
  }
  if (!link || PQstatus(conn_.get()) != CONNECTION_OK) Abandon();
  if (refusal) return *refusal;
  TRY(link);
  if (!last) return kErrConnClosed;
  return std::move(*last);
}

Status Session::Flush(const Context& ctx) {
  for (int unsent = 0; (unsent = PQflush(conn_.get())) != 0;) {
    if (unsent < 0) return LinkError();
    TRY(Receive(ctx, os::SocketEvent::kReadOrWrite));
  }
  return {};
}

Status Session::AwaitResult(const Context& ctx) {
  while (PQisBusy(conn_.get()) != 0) TRY(Receive(ctx, os::SocketEvent::kRead));
  return {};
}

Status Session::Receive(const Context& ctx, os::SocketEvent event) {
  if (PQsocket(conn_.get()) < 0) return kErrConnClosed;
  TRY(waiter_.Wait(ctx, PQsocket(conn_.get()), event));
  if (PQconsumeInput(conn_.get()) == 0) return LinkError();
  return {};
}

// The connection is not kept: the statement may have taken a lock, or the cancel may hit a later one.
void Session::Abandon() {
  if (PQstatus(conn_.get()) == CONNECTION_OK) RequestCancel(conn_.get());
  Close();
}

Error Session::LinkError() const {
  return Error(CollapseSpace(PQerrorMessage(conn_.get()))).WithKind(kErrLink);
}

Result<Notification> Session::WaitForNotification(const Context& ctx) {
  TRY(ctx.Check());
  while (conn_) {
    if (const std::unique_ptr<PGnotify, void (*)(void*)> notice{PQnotifies(conn_.get()), PQfreemem}) {
      return Notification{.Channel = notice->relname, .Payload = notice->extra};
    }
    const Status received = Receive(ctx, os::SocketEvent::kRead);
    if (PQstatus(conn_.get()) != CONNECTION_OK) Close();
    TRY(received);
  }
  return kErrConnClosed;
}

std::vector<Notification> Session::TakeNotifications() {
  std::vector<Notification> taken;
  if (!conn_) return taken;
  // A failure to read leaves the connection to the next wait, which closes it.
  if (os::IsReadable(PQsocket(conn_.get()))) static_cast<void>(PQconsumeInput(conn_.get()));
  while (const std::unique_ptr<PGnotify, void (*)(void*)> notice{PQnotifies(conn_.get()), PQfreemem}) {
    taken.push_back({.Channel = notice->relname, .Payload = notice->extra});
  }
  return taken;
}

bool Session::InTransaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(conn_.get());
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

// A server says nothing to an idle connection but its farewell.
bool Session::Reusable() const {
  return PQtransactionStatus(conn_.get()) == PQTRANS_IDLE && !listening_ &&
         !os::IsReadable(PQsocket(conn_.get()));
}

}  // namespace qv::db
