// Links: intake

#include <string>

#include <benchmark/benchmark.h>

#include "base/text.h"
#include "intake/connectors/markdown.h"

namespace qv {
namespace {

// A work item's description as an editor writes it.
std::string Description(int64_t paragraphs) {
  return Repeat(
      "<p>Open the <b>login</b> page and <i>sign in</i> with <a href=\"https://example.test/u\">a "
      "user</a>.</p>"
      "<ul><li>Step one</li><li>Step <code>two</code></li></ul><table><tr><td>a</td><td>b</td></tr></table>",
      paragraphs);
}

// Elements left open, each inside the one before: the time per byte must not grow with the depth.
std::string Unclosed(std::string_view open, int64_t count) { return Repeat(open, count); }

void Convert(benchmark::State& state, const std::string& html) {
  for (auto _ : state) benchmark::DoNotOptimize(connectors::HtmlToMarkdown(html));
  state.SetBytesProcessed(state.iterations() * std::ssize(html));
}

void Descriptions(benchmark::State& state) { Convert(state, Description(state.range(0))); }
BENCHMARK(Descriptions)->Arg(1)->Arg(100);

void UnclosedBold(benchmark::State& state) { Convert(state, Unclosed("<b>a", state.range(0))); }
BENCHMARK(UnclosedBold)->Arg(200)->Arg(2'000)->Arg(20'000)->Arg(200'000);

void UnclosedBlocks(benchmark::State& state) { Convert(state, Unclosed("<div>a<span>b", state.range(0))); }
BENCHMARK(UnclosedBlocks)->Arg(100)->Arg(2'000)->Arg(20'000)->Arg(200'000);

void NestedAndClosed(benchmark::State& state) {
  Convert(state,
          Repeat("<blockquote><i>", state.range(0)) + "q" + Repeat("</i></blockquote>", state.range(0)));
}
BENCHMARK(NestedAndClosed)->Arg(100)->Arg(2'000)->Arg(20'000);

}  // namespace
}  // namespace qv
