// Links: api platform_testing

// The session routes over transcripts of the test's own: the search over 600 transcripts of the four agent
// programs (1 GB, a rare needle) against the scanner alone over the same files, and the Claude Code list of
// 60 among 5,000 transcripts with their heads cached against `find` printing the times and sizes of the
// files.

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/sessions/routes.h"
#include "backends/vendors/pi/pi.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/env.h"
#include "os/fs.h"
#include "platform/config/testing.h"
#include "platform/proc/proc.h"
#include "support/api_client.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv::api::sessions {
namespace {

constexpr int kTranscripts = 600;
constexpr size_t kTranscriptBytes = 1'000'000'000 / kTranscripts;
constexpr int kListed = 5000;
constexpr std::string_view kNeedle = "quartz lantern";

std::string Uuid(int program, int index) {
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", program, index);
}

// One line in the program's own form.
std::string Line(int program, const std::string& text) {
  json::Object line;
  switch (program) {
    case 0:
      line = {{"type", "assistant"}, {"message", json::Object{{"content", text}}}};
      break;
    case 1:
      line = {{"type", "response_item"},
              {"payload", json::Object{{"type", "message"}, {"role", "assistant"}, {"content", text}}}};
      break;
    case 2:
      line = {{"type", "PLANNER_RESPONSE"}, {"content", text}};
      break;
    default:
      line = {{"type", "message"}, {"message", json::Object{{"role", "user"}, {"content", text}}}};
      break;
  }
  return json::Encode(line) + "\n";
}

// Lines of some kilobytes; one transcript in fifty names the needle.
std::string Transcript(int program, std::mt19937& random, bool with_needle) {
  static const std::vector<std::string_view> kWords = {
      "the",    "function",    "returns", "connection", "error",  "when",   "test",
      "fails",  "std::string", "path",    "store",      "memory", "commit", "branch",
      "worker", "import",      "summary", "value",      "return", "0;"};
  std::string log;
  while (log.size() < kTranscriptBytes) {
    std::string text;
    for (size_t n = 200 + random() % 600; n > 0; --n) text.append(kWords[random() % kWords.size()]) += ' ';
    log += Line(program, text);
  }
  if (with_needle) log += Line(program, "a Quartz Lantern");
  return log;
}

struct Homes {
  Homes() {
    std::mt19937 random(1);
    for (int i = 0; i < kTranscripts; ++i) {
      const int program = i % 4;
      const std::string id = Uuid(program + 1, i);
      const std::string log = Transcript(program, random, i % 50 == 0);
      std::string file;
      switch (program) {
        case 0:
          file = Claude.Write(fmt::format("projects/p/{}.jsonl", id), log);
          break;
        case 1:
          file = Codex.Write(fmt::format("sessions/rollout-{}.jsonl", id), log);
          break;
        case 2:
          file = Gemini.Write(fmt::format("brain/{}/.system_generated/logs/transcript.jsonl", id), log);
          break;
        default:
          file = path::Join(vendors::PiSessionDir(), fmt::format("t_{}.jsonl", id));
          os::MkdirAll(vendors::PiSessionDir()).Ignore();
          os::WriteFile(file, log).Ignore();
      }
      Files.push_back(json::Object{{"id", i}, {"path", file}});
    }
    ScanRequest = json::Encode(json::Object{{"needle", kNeedle}, {"files", Files}});
  }

  test::ScopedConfig Config;
  test::TempDir Claude;
  test::TempDir Codex;
  test::TempDir Gemini;
  json::Array Files;
  std::string ScanRequest;
};

Homes& TheHomes() {
  static Homes homes;
  os::Setenv("CLAUDE_HOME", homes.Claude.Path()).Ignore();
  os::Setenv("CODEX_HOME", homes.Codex.Path()).Ignore();
  os::Setenv("GEMINI_HOME", homes.Gemini.Path()).Ignore();
  return homes;
}

double Millis(std::chrono::steady_clock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// The route and its yardstick, one run of the scanner alone over the same files, by turns: on a busy machine
// the load drifts, and runs side by side see the same. The counters are their mean times.
void SessionSearch(benchmark::State& state) {
  const std::string& request = TheHomes().ScanRequest;
  Router router;
  Register(router, {});
  const test::ApiClient api(router);
  const std::string target = "/internal/sessions/search?scan_limit=1000&q=" + ReplaceAll(kNeedle, " ", "%20");
  const std::string scanner = test::ProgramPath("quorvantelisk-sessions");
  api.Get(target);  // Reads the transcripts' heads once, as a running worker has them.
  double route_ms = 0;
  double scanner_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const json::Value found = api.Get(target).JSON();
    const auto searched = std::chrono::steady_clock::now();
    const auto run = proc::Run(Context::Background(), {scanner, "scan"}, {.Stdin = request});
    const auto scanned = std::chrono::steady_clock::now();
    if (found["sessions_matched"].Int() != kTranscripts / 50) {
      return state.SkipWithError("the needle was not found");
    }
    if (!run || run->ExitCode != 0) return state.SkipWithError("the scanner failed");
    route_ms += Millis(searched - start);
    scanner_ms += Millis(scanned - searched);
  }
  state.counters["route_ms"] = route_ms / static_cast<double>(state.iterations());
  state.counters["scanner_ms"] = scanner_ms / static_cast<double>(state.iterations());
}
BENCHMARK(SessionSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

struct ManyClaudeSessions {
  ManyClaudeSessions() {
    const std::string line = json::Encode(
        json::Object{{"type", "user"}, {"cwd", "/src/app"}, {"message", json::Object{{"content", "hi"}}}});
    for (int i = 0; i < kListed; ++i)
      Home.Write(fmt::format("projects/p{}/{}.jsonl", i % 50, Uuid(9, i)), line + "\n");
  }
  test::TempDir Home;
};

const ManyClaudeSessions& TheClaudeSessions() {
  static const ManyClaudeSessions sessions;
  os::Setenv("CLAUDE_HOME", sessions.Home.Path()).Ignore();
  return sessions;
}

void ClaudeList(benchmark::State& state) {
  TheClaudeSessions();
  Router router;
  Register(router, {});
  const test::ApiClient api(router);
  api.Get("/internal/claude-sessions?usage=0");  // Reads the heads once.
  for (auto _ : state) {
    if (api.Get("/internal/claude-sessions?usage=0").JSON()["sessions"].Items().size() != 60) {
      return state.SkipWithError("the page is not full");
    }
  }
}
BENCHMARK(ClaudeList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The yardstick: the times and sizes of the same files.
void FindTimesAndSizes(benchmark::State& state) {
  const std::string projects = path::Join(TheClaudeSessions().Home.Path(), "projects");
  for (auto _ : state) {
    const auto run =
        proc::Run(Context::Background(), {"find", projects, "-name", "*.jsonl", "-printf", "%T@ %s %p\n"});
    if (!run || CountOf(run->Stdout, "\n") != kListed) return state.SkipWithError("find failed");
  }
}
BENCHMARK(FindTimesAndSizes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace
}  // namespace qv::api::sessions
