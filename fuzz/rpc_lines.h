#pragma once

// What a JSON-RPC server that reads one message a line owes its client, whatever the client sent: each
// line it writes is a message or a batch of them, and each request is answered exactly once.

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fuzz/harness.h"
#include "fuzz/scratch.h"
#include "mcp/protocol/jsonrpc.h"
#include "os/file.h"
#include "os/fs.h"

namespace qv::fuzz {

// Writes `input` to a file, runs `serve` on it and a file for the output, and gives the output.
template <class Serve>
std::string ServeFile(std::string_view input, Serve serve) {
  const std::string in_path = ScratchFolder() + "/in";
  const std::string out_path = ScratchFolder() + "/out";
  os::WriteFile(in_path, input).value();
  {
    os::File in = os::File::Open(in_path).value();
    os::File out = os::File::Create(out_path).value();
    serve(in, out);
  }
  return os::ReadFile(out_path).value();
}

// A request that `may_go_unanswered` names is answered once or not at all: one that the end of the input cut
// short, say.
template <class Predicate = bool (*)(const jsonrpc::Message&)>
void CheckAnswers(
    std::string_view input, std::string_view output,
    Predicate may_go_unanswered = [](const jsonrpc::Message&) { return false; }) {
  // By the id's JSON. A batch may be refused whole, where the revision has none, so that a request in one is
  // answered once or not at all.
  std::map<std::string, int> asked;
  std::map<std::string, int> batched;
  for (std::string_view line : Split(input, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto messages = jsonrpc::Decode(line);
    if (!messages) continue;
    const size_t start = line.find_first_not_of(" \t");
    const bool batch = start != std::string_view::npos && line[start] == '[';
    for (const jsonrpc::Message& message : *messages) {
      if (message.IsRequest())
        ++(batch || may_go_unanswered(message) ? batched : asked)[json::Encode(message.ID)];
    }
  }
  std::map<std::string, int> answered;
  for (const std::string_view line : Split(output, "\n")) {
    if (line.empty()) continue;
    const auto messages = jsonrpc::Decode(line);
    Require(messages.has_value() && !messages->empty());
    for (const jsonrpc::Message& message : *messages) {
      if (message.IsResponse()) ++answered[json::Encode(message.ID)];
    }
  }
  for (const auto& [id, count] : asked) {
    if (count == 1 && !batched.contains(id)) Require(answered[id] == 1);
  }
  for (const auto& [id, count] : batched) {
    if (count == 1 && !asked.contains(id)) Require(answered[id] <= 1);
  }
  for (const auto& [id, count] : answered)
    Require(id == "null" || asked.contains(id) || batched.contains(id));
}

}  // namespace qv::fuzz
