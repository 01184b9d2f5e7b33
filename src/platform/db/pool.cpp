/*
 * Lends out at most max_conns_ connections and takes them back when the last holder lets go.
 * Acquire gets a place from the shared Stock, then opens a session if the place came without a
 * usable one. The place comes back through Loan's destructor, with the session if that can be used
 * again. Stock's lock guards the count, the idle list and the closed flag.
 */
#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "platform/db/db.h"
#include "platform/db/session.h"

namespace qv::db {
namespace {

constexpr Duration kMaxIdle = 30min;
constexpr Duration kMaxLifetime = 1h;

Instant Now() { return Clock::System().Steady(); }

}  // namespace

// The pool's connections. Each loan shares it, so a connection may come back after the pool is gone.
class Pool::Stock {
 public:
  struct Entry {
    std::unique_ptr<Session> Link;
    Instant Opened;
    Instant LastUsed;

    bool Expired() const { return Now() - LastUsed > kMaxIdle || Now() - Opened > kMaxLifetime; }
  };

  // Takes one of `limit` places, with the most recently used connection if any is idle.
  Result<Entry> Take(const Context& ctx, int limit) {
    auto state = state_.Lock();
    const Status free = ctx.Await(returned_, state, [&] { return state->Lent < limit; });
    if (!free) return free.error();
    ++state->Lent;
    // Ages are checked here alone; no timer closes idle connections.
    std::erase_if(state->Idle, [](const Entry& entry) { return entry.Expired(); });
    Entry entry;
    if (!state->Idle.empty()) {
      entry = std::move(state->Idle.back());
      state->Idle.pop_back();
    }
    return entry;
  }

  void Return(Entry entry) {
    // A dropped session is destroyed before the lock is taken, so nobody waits for that.
    if (entry.Link && !entry.Link->Reusable()) entry.Link.reset();
    entry.LastUsed = Now();
    auto state = state_.Lock();
    --state->Lent;
    // After Close nothing would empty the list again, so a late session dies with entry.
    if (entry.Link && !state->Closed) state->Idle.push_back(std::move(entry));
    returned_.notify_one();
  }

  void Close() {
    auto state = state_.Lock();
    state->Closed = true;
    state->Idle.clear();
  }

 private:
  struct State {
    std::vector<Entry> Idle;
    int Lent = 0;
    bool Closed = false;
  };

  Guarded<State> state_;
  std::condition_variable_any returned_;
};

Pool::Pool(ConnConfig config, int max_conns)
    : config_(std::move(config)), max_conns_(max_conns), stock_(std::make_shared<Stock>()) {}

Pool::~Pool() { stock_->Close(); }

Result<Conn> Pool::Acquire(const Context& ctx) {
  struct Loan {
    Loan(std::shared_ptr<Stock> from, Stock::Entry entry) : From(std::move(from)), Entry(std::move(entry)) {}
    ~Loan() { From->Return(std::move(Entry)); }

    std::shared_ptr<Stock> From;
    Stock::Entry Entry;
  };

  const auto loan = std::make_shared<Loan>(stock_, TRY(stock_->Take(ctx, max_conns_)));
  Stock::Entry& entry = loan->Entry;
  if (!entry.Link || !entry.Link->Reusable()) {
    // If this fails, loan is destroyed and the place becomes free again.
    entry.Link = TRY(Session::Open(ctx, config_, Session::Outages::kNoted));
    entry.Opened = Now();
  }
  // Points at the session but owns the loan, so the last copy to go returns the connection.
  return Conn(std::shared_ptr<Session>(loan, entry.Link.get()));
}

Result<Rows> Pool::Run(const Context& ctx, std::string_view sql, std::span<const Param> params) {
  // Rows owns its result, so the connection may go back before the rows are read.
  return TRY(Acquire(ctx)).Run(ctx, sql, params);
}

Result<Tx> Pool::Begin(const Context& ctx, TxOptions options) {
  return TRY(Acquire(ctx)).Begin(ctx, options);
}

Status Pool::Ping(const Context& ctx) {
  TRY(Exec(ctx, "SELECT 1"));
  return {};
}

}  // namespace qv::db
