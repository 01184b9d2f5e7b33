// Links: api

// A webhook delivery of a payload of almost 8 MiB of short strings, the shape that no shortening brings
// under the limit, over loopback HTTP. The reference reads the same payload with our JSON code and writes
// it compactly once. It needs the server at QUORVANTELISK_TEST_DATABASE_URL.

#include <string>

#include <benchmark/benchmark.h>

#include "api/webhooks/routes.h"
#include "base/json.h"
#include "support/api_client.h"
#include "support/database.h"

namespace qv::api::webhooks {
namespace {

constexpr size_t kPayloadBytes = (8 << 20) - 4096;

// Events of a few short fields each, until the payload is nearly 8 MiB.
const std::string& PayloadText() {
  static const std::string text = [] {
    json::Array events;
    size_t size = 0;
    for (int i = 0; size < kPayloadBytes - 200; ++i) {
      json::Object event{{"id", fmt::format("ev-{}", i)},
                         {"kind", i % 3 == 0 ? "push" : "status"},
                         {"ref", "refs/heads/main"},
                         {"ok", i % 2 == 0},
                         {"tags", json::Array{"ci", "build", std::to_string(i % 97)}}};
      size += json::Encode(event).size() + 1;
      events.push_back(std::move(event));
    }
    return json::Encode(json::Object{{"repository", "shop"}, {"events", std::move(events)}});
  }();
  return text;
}

void WebhookDelivery(benchmark::State& state) {
  const test::Database db;
  const int64_t repo = db.InsertRepo();
  db.Insert("skills", {{"name", "webhook"}});
  db.Insert("webhook_triggers", {{"token", "bench-token"}, {"name", "ci"}, {"repo_id", repo}});
  Router router;
  Register(router, {.Pool = &db.Pool()});
  const test::ApiClient api(router);
  const std::string body =
      R"({"token":"bench-token","delivery":{"source":"ci","event":"push","verified":true},)"
      R"("payload":)" +
      PayloadText() + "}";
  for (auto _ : state) {
    const test::ApiResponse answer = api.Post("/internal/webhooks/fire", body);
    if (answer.Status != 200) return state.SkipWithError(answer.Body.c_str());
    state.PauseTiming();
    if (db.Count("tasks t JOIN task_events e ON e.task_id = t.id WHERE e.event_type = 'webhook_triggered'") !=
        1) {
      return state.SkipWithError("the delivery left no task with its event");
    }
    db.Exec("DELETE FROM tasks");  // Keys are drawn at random, so a long run could otherwise clash.
    state.ResumeTiming();
  }
  const int64_t fired = db.Get("SELECT fire_count FROM webhook_triggers");
  if (fired != static_cast<int64_t>(state.iterations())) state.SkipWithError("a delivery was not counted");
  state.SetBytesProcessed(state.iterations() * std::ssize(PayloadText()));
}

void ReadAndWrite(benchmark::State& state) {
  const std::string& text = PayloadText();
  for (auto _ : state) {
    Result<json::Object> payload = json::Decode<json::Object>(text);
    if (!payload) return state.SkipWithError("the payload does not decode");
    benchmark::DoNotOptimize(json::Encode(*payload));
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(text));
}

void Measured(benchmark::internal::Benchmark* list) {
  list->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
}

BENCHMARK(WebhookDelivery)->Apply(Measured);
BENCHMARK(ReadAndWrite)->Apply(Measured);

}  // namespace
}  // namespace qv::api::webhooks
