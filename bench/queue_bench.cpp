// Links: platform

// From the start of a job's INSERT to the moment its claimer holds it; compare the `median_us` of the two.
// They need the server at QUORVANTELISK_TEST_DATABASE_URL.

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/channel.h"
#include "base/time.h"
#include "platform/queue/claims.h"
#include "platform/queue/consumer.h"
#include "support/database.h"

namespace qv::queue {
namespace {

using test::Must;

void Measure(benchmark::State& state, const test::Database& db, Channel<Instant>& claimed) {
  const Context ctx = Context::Background();
  const db::Bytes payload{PayloadPrefix(db.InsertTask()) + R"("claudeMode":"max"})"};
  std::vector<double> seconds;
  for (auto _ : state) {
    std::this_thread::sleep_for(10ms);  // The claimer falls idle again.
    const Instant start = ctx.Steady();
    db.Exec("INSERT INTO pgqueuer (priority, status, entrypoint, payload) VALUES (0, 'queued', $1, $2)",
            kEntrypoint, payload);
    seconds.push_back(Seconds(Must(claimed.ReceiveFor(ctx, 10s)) - start));
    state.SetIterationTime(seconds.back());
  }
  std::ranges::sort(seconds);
  state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
}

// Stops the clock at the executor's first record, so starting its thread is counted too.
void InsertToClaimByConsumer(benchmark::State& state) {
  const test::Database db;
  Channel<Instant> claimed(1);
  const logging::Logger log([&](std::string_view line) {
    if (line.contains("Processing job")) claimed.TrySend(Clock::System().Steady());
  });
  Consumer consumer(db.Pool(), log, {}, {.LightRunner = [](const auto&...) { return true; }});
  consumer.Start(Context::Background());
  Measure(state, db, claimed);
}
BENCHMARK(InsertToClaimByConsumer)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// The least that any consumer must do: one connection listens, and each notification runs the claim.
void InsertToClaimByBareLoop(benchmark::State& state) {
  const test::Database db;
  Channel<Instant> claimed(1);
  const Claims claims(db.Pool());
  const auto ctx = Context::Background().WithCancel();
  db::Conn listener = Must(db::Conn::Connect(ctx, db.Pool().Config()));
  Must(listener.Listen(ctx, kChannel));
  const std::jthread loop([&] {
    while (listener.WaitForNotification(ctx)) {
      for (const Job& job : Must(ReadJobs(Must(claims.Claim(ctx.Detached(), 2))))) {
        claimed.TrySend(ctx.Steady());
        Must(claims.Complete(ctx.Detached(), job.ID, "successful", std::nullopt));
      }
    }
  });
  Measure(state, db, claimed);
  ctx.Cancel();
}
BENCHMARK(InsertToClaimByBareLoop)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::queue
