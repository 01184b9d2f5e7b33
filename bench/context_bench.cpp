// Links: context

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "context/attachments/attachments.h"
#include "context/repomap/repomap.h"
#include "context/verify/verify.h"
#include "os/fs.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// 500 files of about 10 KB and 20 declarations each, in five languages. The target is 100 ms.
void MapSourceTree(benchmark::State& state) {
  // The # stands for a running number, so that the 20 declarations of a file have different names.
  constexpr std::pair<std::string_view, std::string_view> kLanguages[] = {
      {"ts", "export async function load#(id: string) {\n"},
      {"py", "def load#(id):\n"},
      {"go", "func (s *Store) Load#(id string) error {\n"},
      {"cs", "  public sealed class Loader# {\n"},
      {"rs", "pub fn load#(id: &str) {\n"}};
  // Nine lines of 51 bytes are 459 bytes a declaration, so 20 of them come to about 9 KB before
  // the declarations themselves.
  const std::string body = Repeat("    result = combine(result, lookup(id, options));\n", 9);
  const test::TempDir tree;
  for (int file = 0; file < 500; ++file) {
    const auto [extension, declaration] = kLanguages[file % 5];
    std::string source;
    for (int i = 0; i < 20; ++i) source += ReplaceAll(declaration, "#", std::to_string(i)) + body;
    // Twenty files to a folder make 25 folders, and each language gets 100 of the files.
    tree.Write(fmt::format("src/p{}/f{}.{}", file / 20, file, extension), source);
  }
  for (auto _ : state) {
    // The exact count, 10,000, also fails when lines of the bodies are taken for symbols.
    if (repomap::Build(tree.Path()).Symbols != 500 * 20) state.SkipWithError("symbols are missing");
  }
}
BENCHMARK(MapSourceTree)->UseRealTime()->Unit(benchmark::kMillisecond);

// The argument is the size of the data URL. The throughput must not fall as it grows.
void ExtractInlineImage(benchmark::State& state) {
  // Base64 turns 3 bytes into 4 characters. For 1,048,576 this makes 786,432 bytes, which encode
  // to 1,048,576 characters without padding.
  const std::string data(static_cast<size_t>(state.range(0)) / 4 * 3, 'x');
  const std::string html = fmt::format(R"(<p><img src="data:image/png;base64,{}"></p>)", Base64Encode(data));
  for (auto _ : state) {
    // A new folder for each iteration, so that no image from the one before is there already.
    const test::TempDir dir;
    attachments::Extractor extractor(dir.Path());
    extractor.Replace(Context::Background(), html);
    if (extractor.Images().empty()) state.SkipWithError("the image was not saved");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ExtractInlineImage)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Arg(25 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The peak memory of this process must not grow with the output. Run it alone to see that.
void CheckFloodingStep(benchmark::State& state) {
  const test::TempDir dir;
  // Each line is 79 letters and a newline, 80 bytes. yes would go on for ever; head stops at the
  // wanted size and thereby ends it.
  const verify::Options options{.TestCmd =
                                    fmt::format("yes {} | head -c {}", Repeat("x", 79), state.range(0))};
  for (auto _ : state) {
    if (!verify::RunQualityCheck(Context::Background(), dir.Path(), options).Passed()) {
      state.SkipWithError("the step failed");
    }
  }
  const std::string status = os::ReadFile("/proc/self/status").value_or("");
  state.SetLabel("peak " + CollapseSpace(FirstLine(Cut(status, "VmHWM:").After)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The peak of a process does not fall by itself, so the small size has to run first for the two
// labels to be comparable.
BENCHMARK(CheckFloodingStep)->Arg(1 << 20)->Arg(100 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv
