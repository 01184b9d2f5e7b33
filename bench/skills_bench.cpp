// Links: api platform_testing

// GET /internal/skills over loopback, with 500 registered skills of 4 KB that have two supporting files each.
// It needs the server at QUORVANTELISK_TEST_DATABASE_URL.

#include <string>

#include <benchmark/benchmark.h>

#include "api/skills/routes.h"
#include "base/text.h"
#include "platform/config/testing.h"
#include "support/api_client.h"
#include "support/database.h"

namespace qv {
namespace {

constexpr int kSkills = 500;

// The repeated line is 62 bytes, so 64 of them give 3,968; the front matter adds 62 more, which
// makes each SKILL.md 4,030 bytes.
void WriteSkills(const test::TempDir& root) {
  const std::string text = Repeat("Read the change, check it against the notes and report on it.\n", 64);
  for (int number = 0; number < kSkills; ++number) {
    const std::string dir = fmt::format("skills/skill-{}/", number);
    root.Write(dir + "SKILL.md", "---\ndescription: Reviews a change. Use when one is ready.\n---\n" + text);
    root.Write(dir + "references/notes.md", text);
    root.Write(dir + "checklist.md", text);
  }
}

void ListFiveHundredSkills(benchmark::State& state) {
  const test::ScopedConfig config;
  const test::Database db;
  WriteSkills(config.Root());
  httpapi::Router router;
  api::skills::Register(router, {.Pool = &db.Pool()});
  const test::ApiClient client(router);
  // The files must be on disk before this call. It stays outside the timed loop, so that only the
  // listing is measured.
  client.Post("/internal/skills/sync");
  // The answer to the sync is not looked at, so this count is what keeps a short or empty list
  // from being timed as 500 skills.
  if (db.Count("skills") < kSkills) return state.SkipWithError("the skills were not registered");

  for (auto _ : state) {
    if (client.Get("/internal/skills").Status != 200) return state.SkipWithError("the list failed");
  }
}
// Wall-clock time includes what the calling thread spends waiting for the answer, which its
// processor time would leave out.
BENCHMARK(ListFiveHundredSkills)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
