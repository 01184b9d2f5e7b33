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

// A data set: the files, one in fifty of which holds the needle once, in a case of its own, and the
// scanner's request for them. `line` appends one line to a log.
struct Logs {
  template <class Line>
  Logs(std::string_view needle, std::string_view planted, Line line) : Needle(needle), Hit(planted) {
    std::mt19937 random(1);
    json::Array files;
    for (int i = 0; i < kFiles; ++i) {
      std::string log;
      while (log.size() < kFileBytes) line(log, random);
      if (i % 50 == 0) log += fmt::format("{{\"text\":\"a {}\"}}\n", planted);
      files.push_back(json::Object{{"id", i}, {"path", Dir.Write(fmt::format("{}.jsonl", i), log)}});
    }
    Request = json::Encode(json::Object{{"needle", Needle}, {"files", files}});
  }

  test::TempDir Dir;
  std::string Needle;
  std::string Hit;  // The planted needle, as ripgrep prints it.
  std::string Request;
};

// Session logs with lines of up to some kilobytes, of words from source code and prose: the bytes of the
// needle are rare among them.
const Logs& Prose() {
  static const auto words = Fields(
      "the function returns connection error when test fails std::string const Result<T> file path store "
      "memory {\\\"id\\\":3} if (value) return 0;\\n commit branch worker from import 7f3a9c summary");
  static const Logs logs("connection storm", "Connection Storm", [&](std::string& log, std::mt19937& random) {
    log += fmt::format(R"({{"type":"assistant","uuid":"{:08x}","message":{{"content":")", random());
    for (size_t n = random() % 600; n > 0; --n) log.append(words[random() % words.size()]) += ' ';
    log += "\"}}\n";
  });
  return logs;
}

// Lines of 100 to 3,000 bytes of JSON whose text is words of eight letters in either case, the needle's
// letters among them: every byte of the needle is common, wherever it is probed.
const Logs& FewLetters() {
  static const Logs logs("senior stations", "Senior STATIONS", [](std::string& log, std::mt19937& random) {
    constexpr std::string_view kLetters = "aeinorstAEINORST";
    const size_t end = log.size() + 100 + random() % 2901;
    log += fmt::format(R"({{"type":"assistant","uuid":"{:08x}","message":{{"content":")", random());
    while (log.size() + 13 <= end) {
      for (size_t n = 1 + random() % 8; n > 0; --n) log += kLetters[random() % kLetters.size()];
      log += ' ';
    }
    log += "\"}}\n";
  });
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
void ReportPeakMemory(benchmark::State& state, const std::string& scanner, const Logs& logs) {
  const auto run =
      proc::Run(Context::Background(), {"time", "-f", "%M", scanner, "scan"}, {.Stdin = logs.Request});
  const auto kibibytes = run && run->ExitCode == 0 ? ParseDouble(Trim(run->Stderr)) : std::nullopt;
  if (!kibibytes) return state.SkipWithError("the peak memory could not be measured");
  const double megabytes = *kibibytes * 1024 / 1e6;
  state.counters["peak_MB"] = megabytes;
  if (megabytes >= kMemoryLimitMB) state.SetLabel("over the memory limit");
}

void Scan(benchmark::State& state, const Logs& logs) {
  const std::string scanner = test::ProgramPath("quorvantelisk-sessions");
  Measure(state, {scanner, "scan"}, logs.Request, "[[");
  ReportPeakMemory(state, scanner, logs);
}

// The yardstick: the scanner should be no slower.
void Ripgrep(benchmark::State& state, const Logs& logs) {
  Measure(state, {"rg", "-j8", "-i", "-F", logs.Needle, logs.Dir.Path()}, "", logs.Hit);
}

void ScanSessions(benchmark::State& state) { Scan(state, Prose()); }
BENCHMARK(ScanSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void RipgrepSessions(benchmark::State& state) { Ripgrep(state, Prose()); }
BENCHMARK(RipgrepSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void ScanFewLetters(benchmark::State& state) { Scan(state, FewLetters()); }
BENCHMARK(ScanFewLetters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void RipgrepFewLetters(benchmark::State& state) { Ripgrep(state, FewLetters()); }
BENCHMARK(RipgrepFewLetters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace qv
