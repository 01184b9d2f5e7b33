// Links: workflows

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/proc/proc.h"
#include "support/temp_dir.h"
#include "workflows/artifactgate/contract.h"

namespace qv {
namespace {

// A step document of 5 MiB in the shape that agents write plans: front matter, headings, prose, lists,
// tables, code blocks and diagrams, with some text beyond ASCII.
const std::string& Document() {
  // Built on the first call and kept for the life of the process, so both benchmarks read the very
  // same text.
  static const std::string document = [] {
    std::string text = "---\nfiles_to_touch:\n";
    // The remainder spreads the 200 paths over area0 to area16: i = 20 gives src/area3/file20.cpp.
    for (int i = 0; i < 200; ++i) text += fmt::format("  - src/area{}/file{}.cpp\n", i % 17, i);
    text += "risk: low\n---\n# Plan\n\n";
    // The size is tested before a part is added and not within it, so the last part stays whole
    // and the text ends a little above 5 MiB.
    for (int part = 0; text.size() < 5 * 1024 * 1024; ++part) {
      text += fmt::format(
          "## Section {} ##\n\nThe change in part {} moves the reader — über alles — into its own "
          "function, so that the caller keeps one loop and the tests see each case.\n\n",
          part, part);
      text += "- first: keep the order of the records\n- second: write each field once\n\n";
      text += "| file | change |\n|---|---|\n| a.cpp | split |\n| b.h | declare |\n\n";
      text += "```cpp\nint Read(std::string_view text) {\n  return Parse(text).size();\n}\n```\n\n";
      // Parts 0, 4, 8 and so on carry a diagram.
      if (part % 4 == 0) text += "```mermaid\nflowchart LR\n  a --> b\n  b --> c\n```\n\n";
    }
    text += "## Approach\nAs above.\n\n## Order\n1. All of it.\n";
    return text;
  }();
  return document;
}

void CheckDoc(benchmark::State& state) {
  // The document meets this contract in all but its length: both sections and the front matter key
  // are there, and its code blocks have three lines against the 15 allowed.
  const artifactgate::Contract plan{.Sections = {"Approach", "Order"},
                                    .FrontMatter = {"files_to_touch"},
                                    .WordCap = 600,
                                    .MaxFenceLines = 15};
  for (auto _ : state) {
    const std::vector<artifactgate::Finding> findings = artifactgate::CheckDoc(Document(), plan);
    // The size is tested first, so findings[0] is read only when it exists.
    if (findings.size() != 1 || findings[0].Rule != "word_cap") state.SkipWithError("unexpected findings");
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(Document()));
}
BENCHMARK(CheckDoc)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The yardstick: the same file's words counted by `wc -w`.
void WordCount(benchmark::State& state) {
  // Must live past the loop, since wc reads the file in this folder on every iteration.
  const test::TempDir dir;
  const proc::Argv argv = {"wc", "-w", dir.Write("PLAN.md", Document())};
  for (auto _ : state) {
    const auto run = proc::Run(Context::Background(), argv);
    if (!run || run->ExitCode != 0) state.SkipWithError("wc did not run");
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(Document()));
}
// Real time is what counts here, because the work happens in a child process whose CPU time is not
// this thread's.
BENCHMARK(WordCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace qv
