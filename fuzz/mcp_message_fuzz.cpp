// The input is what an MCP server sent: a JSON-RPC text, or a stream of events that each hold one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/harness.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/protocol/types.h"
#include "platform/httpx/body.h"
#include "platform/httpx/event_reader.h"

namespace qv::fuzz {
namespace {

constexpr size_t kMaxEvent = 512;

// A value that does not convert to Record is skipped; one that does must encode to the same text
// again after a round trip.
template <class Record>
void CheckRecord(const json::Value& value) {
  const Result<Record> record = json::Convert<Record>(value);
  if (!record) return;
  const std::string encoded = json::Encode(*record);
  RequireEqual(json::Encode(json::Decode<Record>(encoded).value()), encoded);
}

void CheckMessage(const jsonrpc::Message& message) {
  const std::string line = jsonrpc::Encode(message);
  Require(!line.contains('\n'));
  const std::vector<jsonrpc::Message> reread = jsonrpc::Decode(line).value();
  Require(reread.size() == 1 && reread[0].Method == message.Method);
  RequireEqual(json::Encode(reread[0].ID), json::Encode(message.ID));
  RequireEqual(jsonrpc::Encode(reread[0]), line);

  // Each shape is tried whatever the method is, as a misfit is simply passed over.
  CheckRecord<mcp::InitializeParams>(message.Params);
  CheckRecord<mcp::InitializeResult>(message.Result);
  CheckRecord<mcp::ListToolsResult>(message.Result);
}

void CheckText(std::string_view text) {
  const auto messages = jsonrpc::Decode(text);
  if (!messages) return;
  // A successful decode has to give at least one message, so an empty list may not pass for
  // success.
  Require(!messages->empty());
  for (const jsonrpc::Message& message : *messages) CheckMessage(message);
}

}  // namespace

void Run(std::string_view input) {
  // The same bytes are read twice, first as one JSON-RPC text and then as an event stream.
  CheckText(input);

  httpx::StringReader body(input);
  httpx::EventReader events(body, kMaxEvent);
  // Two tests, as a failed read and a read that yields no event both end the loop; neither counts
  // as a broken invariant.
  for (auto event = events.Next(); event && *event; event = events.Next()) {
    Require((*event)->Data.size() <= kMaxEvent);
    CheckText((*event)->Data);
  }
}

}  // namespace qv::fuzz
