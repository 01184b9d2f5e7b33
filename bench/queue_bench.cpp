// Links: platform PkgConfig::pq

// From the start of a job's INSERT to its claim. It needs the server at QUORVANTELISK_TEST_DATABASE_URL, on
// this machine, whose clock it reads.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <poll.h>

#include "base/channel.h"
#include "base/time.h"
#include "platform/queue/consumer.h"
#include "platform/queue/job.h"
#include "support/database.h"
#include "support/median.h"

namespace qv::queue {
namespace {

using test::Median;
using test::Must;

// The least that any consumer must do: one connection listens, and each notification runs the claim.
class BareClaimer {
 public:
  explicit BareClaimer(const std::string& url) : conn_(PQconnectdb(url.c_str()), PQfinish) {
    Exec(fmt::format("LISTEN {}", kChannel));
    Exec(fmt::format("PREPARE claim AS {}", kClaim));
  }

  void Run(std::stop_token stop, Channel<Time>& held) const {
    while (!stop.stop_requested()) {
      if (!Notified() || Exec("EXECUTE claim") == 0) continue;
      held.TrySend(Clock::System().Now());
      Exec("DELETE FROM pgqueuer WHERE status = 'picked'");
    }
  }

 private:
  static constexpr char kClaim[] = R"(
      WITH claimed AS (
        UPDATE pgqueuer SET status = 'picked', updated = NOW(), heartbeat = NOW()
        WHERE id = (SELECT id FROM pgqueuer WHERE status = 'queued' AND execute_after < NOW()
                    ORDER BY priority, id LIMIT 1 FOR UPDATE SKIP LOCKED)
        RETURNING id, status, entrypoint, priority, payload
      ), logged AS (
        INSERT INTO pgqueuer_log (job_id, status, entrypoint, priority)
        SELECT id, status, entrypoint, priority FROM claimed
      )
      SELECT id, payload FROM claimed)";

  // Gives the number of rows.
  int Exec(const std::string& sql) const {
    const std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn_.get(), sql.c_str()), PQclear);
    if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR)
      throw std::runtime_error(PQerrorMessage(conn_.get()));
    return PQntuples(result.get());
  }

  // Waits for a tenth of a second at most.
  bool Notified() const {
    if (TakeNotification()) return true;
    pollfd socket{.fd = PQsocket(conn_.get()), .events = POLLIN};
    return poll(&socket, 1, 100) > 0 && PQconsumeInput(conn_.get()) == 1 && TakeNotification();
  }

  bool TakeNotification() const {
    return std::unique_ptr<PGnotify, void (*)(void*)>(PQnotifies(conn_.get()), PQfreemem) != nullptr;
  }

  const std::unique_ptr<PGconn, void (*)(PGconn*)> conn_;
};

// A database whose jobs are timed, in seconds from the start of their INSERT.
struct Queue {
  Queue() { DB.Exec("ALTER TABLE pgqueuer_log ALTER created SET DEFAULT clock_timestamp()"); }

  void TimeOneJob() {
    const Context ctx = Context::Background();
    const Time start = ctx.Now();
    DB.Exec("INSERT INTO pgqueuer (priority, status, entrypoint, payload) VALUES (0, 'queued', $1, $2)",
            kEntrypoint, Payload);
    ToHold.push_back(Seconds(Must(Held.ReceiveFor(ctx, 10s)) - start));
    std::this_thread::sleep_for(10ms);  // The claimer falls idle again.
    ToClaim.push_back(
        Seconds(DB.Get<Time>("SELECT max(created) FROM pgqueuer_log WHERE status = 'picked'") - start));
  }

  const test::Database DB;
  const db::Bytes Payload{PayloadPrefix(DB.InsertTask()) + R"("claudeMode":"max"})"};
  Channel<Time> Held{1};
  // Until the server logs the claim, and until the thread that would run the job has it.
  std::vector<double> ToClaim;
  std::vector<double> ToHold;
};

// The two take turns, so that a change in the machine's load falls on both.
void InsertToClaim(benchmark::State& state) {
  Queue consumed;
  const logging::Logger log([&](std::string_view line) {
    if (line.contains("Processing job")) consumed.Held.TrySend(Clock::System().Now());
  });
  Consumer consumer(consumed.DB.Pool(), log, {}, {.LightRunner = [](const auto&...) { return true; }});
  consumer.Start(Context::Background());

  Queue bare;
  const BareClaimer claimer(bare.DB.URL());
  const std::jthread loop([&](std::stop_token stop) { claimer.Run(stop, bare.Held); });

  for (auto _ : state) {
    bare.TimeOneJob();
    consumed.TimeOneJob();
    state.SetIterationTime(consumed.ToClaim.back());
  }
  state.counters["median_ms"] = Median(consumed.ToClaim) * 1e3;
  state.counters["bare_loop_ms"] = Median(bare.ToClaim) * 1e3;
  state.counters["held_ms"] = Median(consumed.ToHold) * 1e3;
  state.counters["bare_loop_held_ms"] = Median(bare.ToHold) * 1e3;
}
BENCHMARK(InsertToClaim)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::queue
