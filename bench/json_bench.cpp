// Links: base

#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/text.h"

namespace qv {
namespace {

// Times JSON decoding of one agent output line into two targets: a struct that names its keys
// through Fields, and a generic json::Value. AgentLine builds and encodes the line before the
// timed loop, so only Decode is measured.
struct Event {
  std::string Type;
  std::string SessionID;
  json::Raw Usage;

  static void Fields(auto& self, auto&& field) {
    field("type", self.Type);
    field("session_id", self.SessionID);
    field("usage", self.Usage);
  }
};

// One line of an agent's output, holding a tool result of that many lines of source code.
std::string AgentLine(int64_t source_lines) {
  // Each repeat is 50 bytes before escaping, so the 100'000 case carries about 5 MB of text. Its
  // tabs, quotes and newlines must be escaped in JSON, which keeps the decoder from copying the
  // string as it stands.
  const json::Object block{
      {"type", "tool_result"},
      {"tool_use_id", "toolu_01A09q90qw90lq917835lq9"},
      {"is_error", false},
      {"content", Repeat("\tif (name == \"café\") return Lookup(table, name);\n", source_lines)},
  };
  return json::Encode(json::Object{
      {"type", "user"},
      {"session_id", "5b1f0c52-8d0e-4a51-9d6c-2f4b7c1e9a30"},
      {"message", json::Object{{"role", "user"}, {"content", json::Array{block}}}},
      {"usage", json::Object{{"input_tokens", 1200}, {"output_tokens", 87}, {"cost", 0.0123}}},
  });
}

template <class T>
void DecodeAgentLine(benchmark::State& state) {
  const std::string line = AgentLine(state.range(0));
  for (auto _ : state) {
    if (!json::Decode<T>(line)) state.SkipWithError("the line does not decode");
  }
  state.SetBytesProcessed(state.iterations() * std::ssize(line));
}
BENCHMARK(DecodeAgentLine<Event>)->Arg(1)->Arg(100)->Arg(100'000);
BENCHMARK(DecodeAgentLine<json::Value>)->Arg(1)->Arg(100);

}  // namespace
}  // namespace qv
