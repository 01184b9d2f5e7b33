// The input is one event of the dashboard's A2A gateway as the ACP adapter reads it: a JSON-RPC envelope
// that holds a result, such as a task's status and its plan, or the gateway's error.

#include <string>
#include <string_view>

#include "base/json.h"
#include "bridges/acp/gateway.h"
#include "bridges/acp/turn.h"
#include "fuzz/harness.h"

namespace qv::fuzz {
namespace {

constexpr std::string_view kToken = "acp-peer-token-5f2a";

void CheckPlan(std::string_view plan) {
  const std::vector<bridges::acp::PlanEntry> entries = bridges::acp::PlanEntries(plan);
  Require(!entries.empty());
  for (const bridges::acp::PlanEntry& entry : entries) {
    Require(!entry.Content.empty() && !entry.Content.contains('\n'));
  }
}

}  // namespace

void Run(std::string_view input) {
  const Result<json::Raw> frame = bridges::acp::DecodeFrame(input, kToken);
  if (!frame) {
    // What the editor is shown of a failure never holds the peer token.
    Require(!frame.error().Message().contains(kToken));
    Require(!bridges::acp::Describe(frame.error(), kToken).contains(kToken));
  } else if (!frame->empty()) {
    const Result<json::Value> result = json::Parse(frame->Text);
    Require(result.has_value());
    CheckPlan((*result)["status"]["message"]["parts"][0]["text"].String());
  }
  CheckPlan(input);
}

}  // namespace qv::fuzz
