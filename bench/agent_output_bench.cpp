// Links: backends

#include <string>
#include <string_view>
#include <utility>

#include <benchmark/benchmark.h>

#include "backends/vendors/registry.h"
#include "base/json.h"
#include "base/text.h"

namespace qv::vendors {
namespace {

// Times a vendor's parser on made-up agent output. CodexTurn and AntigravityTurn build one turn as
// two JSON lines, a tool's output and the agent's remark, both ended by the newline added here.
// ParseOutput repeats that turn to the wanted size and checks that the parser counts as many turns
// as were put in.
std::string Line(const json::Object& event) { return json::Encode(event) + "\n"; }

std::string ToolOutput(int64_t source_lines) {
  // Tab, quotes and newline have to be escaped in JSON, and the é takes two bytes, so the parser
  // meets more than plain ASCII.
  return Repeat("\tif (name == \"café\") return Lookup(table, name);\n", source_lines);
}

// A command with that many lines of output, and the agent's remark on it.
std::string CodexTurn(int64_t source_lines) {
  const json::Object command{
      {"id", "item_17"},
      {"type", "command_execution"},
      {"command", "bash -lc 'cat src/table.cpp'"},
      {"aggregated_output", ToolOutput(source_lines)},
      {"exit_code", 0},
      {"status", "completed"},
  };
  const json::Object remark{
      {"id", "item_18"}, {"type", "agent_message"}, {"text", "The lookup ignores case."}};
  return Line({{"type", "item.completed"}, {"item", command}}) +
         Line({{"type", "item.completed"}, {"item", remark}});
}

std::string AntigravityTurn(int64_t source_lines) {
  const auto step = [](json::Object update) {
    update.Set("conversation_id", "5b1f0c52-8d0e-4a51-9d6c-2f4b7c1e9a30");
    update.Set("state", "DONE");
    return Line({{"event", "step_update"}, {"step_update", std::move(update)}});
  };
  return step({{"step_type", "tool"}, {"output", ToolOutput(source_lines)}}) +
         step({{"step_type", "agent_response"},
               {"text_delta", "The lookup ignores case."},
               {"usage", json::Object{{"input_tokens", 1200}, {"output_tokens", 87}}}});
}

// The arguments are the lines of each tool's output and the megabytes in all.
void ParseOutput(benchmark::State& state, std::string_view vendor, std::string (*make_turn)(int64_t)) {
  const std::string turn = make_turn(state.range(0));
  // Rounded down to whole turns. At 100,000 lines of 50 bytes the tool output alone passes
  // 5,000,000 bytes, so 100 MB holds fewer than 20 turns.
  const int64_t turns = state.range(1) * 1'000'000 / std::ssize(turn);
  std::string output = Repeat(turn, turns);
  for (auto _ : state) {
    // The text moves into the parser and comes back as RawOutput, which spares a copy of up to 100
    // MB in the timed loop. The next iteration and the byte count rely on getting it back.
    AgentResult result = Get(vendor).ParseOutput(std::move(output), "");
    if (result.NumTurns != turns) state.SkipWithError("turns were lost");
    output = std::move(result.RawOutput);
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(output));
}

void Sizes(benchmark::internal::Benchmark* run) {
  // The second and third sizes differ in the total alone, 10 against 100 MB, which shows whether
  // the rate holds.
  run->Args({1, 100})->Args({40, 10})->Args({40, 100})->Args({100'000, 100})->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(ParseOutput, Codex, catalog::kOpenAI, CodexTurn)->Apply(Sizes);
BENCHMARK_CAPTURE(ParseOutput, Antigravity, catalog::kGoogle, AntigravityTurn)->Apply(Sizes);

}  // namespace
}  // namespace qv::vendors
