// Links: platform

#include <optional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/proc/proc.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

constexpr int kFiles = 600;
constexpr size_t kFileBytes = 1'000'000'000 / kFiles;
constexpr double kMemoryLimitMB = 32;
constexpr std::string_view kNeedle = "connection storm";

// Session logs with lines of up to some kilobytes. One file in fifty holds the needle.
struct Logs {
  Logs() {
    const auto words = Fields(
        "the function returns connection error when test fails std::string const Result<T> file path store "
        "memory {\\\"id\\\":3} if (value) return 0;\\n commit branch worker from import 7f3a9c summary");
    std::mt19937 random(1);
    json::Array files;
    for (int i = 0; i < kFiles; ++i) {
      std::string log;
      while (log.size() < kFileBytes) {
        log += fmt::format(R"({{"type":"assistant","uuid":"{:08x}","message":{{"content":")", random());
        for (size_t n = random() % 600; n > 0; --n) log.append(words[random() % words.size()]) += ' ';
        log += "\"}}\n";
      }
      if (i % 50 == 0) log += "{\"text\":\"a Connection Storm\"}\n";
      files.push_back(json::Object{{"id", i}, {"path", Dir.Write(fmt::format("{}.jsonl", i), log)}});
    }
    Request = json::Encode(json::Object{{"needle", kNeedle}, {"files", files}});
  }

  test::TempDir Dir;
  std::string Request;
};

const Logs& TheLogs() {
  static const Logs logs;
  return logs;
}

void Measure(benchmark::State& state, const proc::Argv& argv, const std::string& input,
             std::string_view hit) {
  for (auto _ : state) {
    const auto run = proc::Run(Context::Background(), argv, {.Stdin = input});
    if (!run || CountOf(run->Stdout, hit) != kFiles / 50) state.SkipWithError("the needle was not found");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

// The most resident memory of one more run. GNU time starts it, because a child of this process would count
// this process's own peak.
void ReportPeakMemory(benchmark::State& state, const std::string& scanner) {
  const auto run =
      proc::Run(Context::Background(), {"time", "-f", "%M", scanner, "scan"}, {.Stdin = TheLogs().Request});
  const auto kibibytes = run && run->ExitCode == 0 ? ParseDouble(Trim(run->Stderr)) : std::nullopt;
  if (!kibibytes) return state.SkipWithError("the peak memory could not be measured");
  const double megabytes = *kibibytes * 1024 / 1e6;
  state.counters["peak_MB"] = megabytes;
  if (megabytes >= kMemoryLimitMB) state.SetLabel("over the memory limit");
}

void ScanSessions(benchmark::State& state) {
  const std::string scanner = test::ProgramPath("quorvantelisk-sessions");
  Measure(state, {scanner, "scan"}, TheLogs().Request, "[[");
  ReportPeakMemory(state, scanner);
}
BENCHMARK(ScanSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The yardstick: the scanner should be no slower.
void Ripgrep(benchmark::State& state) {
  Measure(state, {"rg", "-j8", "-i", "-F", std::string(kNeedle), TheLogs().Dir.Path()}, "", "Storm");
}
BENCHMARK(Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace qv
