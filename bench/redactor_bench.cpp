// Links: vault

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/proc/proc.h"
#include "support/temp_dir.h"
#include "vault/redactor.h"
#include "vault/service.h"

namespace qv {
namespace {

// 200 secrets, and 100 MB of log in which one line in a thousand holds one.
struct Sample {
  Sample() {
    for (int i = 0; i < 200; ++i) Secrets.push_back(crypto::RandomToken(12 + i % 30));
    // The size ends the loop, not a line count, so the log passes 100,000,000 bytes by less than
    // one line.
    for (int64_t line = 0; Log.size() < 100'000'000; ++line) {
      Log += fmt::format(
          "time=2026-03-02T12:00:{:02}Z level=INFO msg=\"tool finished\" task=MR-C-FIX-{} id={}\n", line % 60,
          line % 997, line % 1000 == 0 ? Secrets[line / 1000 % 200] : crypto::Md5Hex(std::to_string(line)));
    }
  }

  std::vector<std::string> Secrets;
  std::string Log;
};

const Sample& TheSample() {
  static const Sample sample;
  return sample;
}

void Redact(benchmark::State& state) {
  const Sample& sample = TheSample();
  // The lookup supplies the key itself, so the run does not depend on the environment.
  vault::Init([](std::string_view key) { return key == "VAULT_ENCRYPTION_KEY" ? "bench" : ""; }, nullptr, "",
              {});
  // Registering happens before the loop, so its cost stays out of the measured time.
  vault::Register(sample.Secrets);
  for (auto _ : state) {
    if (vault::Redact(sample.Log).Count == 0) state.SkipWithError("nothing was redacted");
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(sample.Log));
}
BENCHMARK(Redact)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The yardstick: Redact should take at most four times as long as this merely counting.
void Ripgrep(benchmark::State& state) {
  const Sample& sample = TheSample();
  const test::TempDir dir;
  // Both files are written here, ahead of the timing. With -F the secrets are literal strings, one
  // per line of the pattern file.
  const proc::Argv argv = {
      "rg", "-c", "-F", "-f", dir.Write("secrets", Join(sample.Secrets, "\n")), dir.Write("log", sample.Log)};
  for (auto _ : state) {
    const auto run = proc::Run(Context::Background(), argv);
    // ripgrep exits with 1 when nothing matches, so this also catches a search that found no
    // secret.
    if (!run || run->ExitCode != 0) state.SkipWithError("rg did not run");
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(sample.Log));
}
BENCHMARK(Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace qv
