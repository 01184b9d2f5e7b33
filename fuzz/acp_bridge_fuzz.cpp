// The input is what an editor sent to quorvantelisk-acp: JSON-RPC, a message a line, before the adapter is
// connected to an instance.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/url.h"
#include "bridges/acp/bridge.h"
#include "bridges/acp/connection.h"
#include "fuzz/harness.h"
#include "fuzz/rpc_lines.h"
#include "mcp/protocol/jsonrpc.h"
#include "platform/logging/logger.h"

namespace qv::fuzz {
namespace {

// One bridge serves every input of the process, so whatever state it keeps carries over from one
// input to the next. Its lookup function answers each name with an empty string, so no real value
// enters that way.
bridges::acp::Bridge& TheBridge() {
  static bridges::acp::Bridge bridge(
      "1.0.0", ScratchFolder() + "/missing/acp.json", [](std::string_view) { return std::string(); },
      logging::Logger());
  return bridge;
}

// What the bridge reads of a prompt stays text, and a repository path never leaves the repository.
void CheckPrompt(const json::Value& params) {
  const std::string text = bridges::acp::PromptText(params["prompt"], "/repo");
  for (const json::Value& block : params["prompt"].Items()) {
    const std::string relative = bridges::acp::RelativeURI(block["uri"].String(), "/repo");
    // A URI may come back unchanged, even one that starts with "../", but a path that the function
    // worked out itself may not climb: "../notes.md" returned for "../notes.md" passes, while
    // "../etc" made from a longer URI fails.
    Require(!relative.starts_with("../") || relative == block["uri"].String());
  }
  const std::string& remote = params["remote"].String();
  // Only a remote that parses with a scheme and a user is tested. Taking the user out must leave a
  // URL that still parses.
  if (const auto original = url::Parse(remote); original && !original->Scheme.empty() && original->User) {
    const auto stripped = url::Parse(bridges::acp::StripUserinfo(remote));
    Require(stripped.has_value() && !stripped->User);
  }
  // The result is not looked at; the call only has to get through any value, also a missing one.
  bridges::acp::PartsText(params["parts"]);
}

}  // namespace

void Run(std::string_view input) {
  const std::string output = ServeFile(input, [](os::File& in, os::File& out) {
    // The connection is new for each input, unlike the bridge behind it.
    bridges::acp::Connection connection(out, logging::Logger());
    bridges::acp::Bridge& bridge = TheBridge();
    connection
        .Serve(
            Context::Background(), in,
            [&bridge](const Context& ctx, std::string_view method, const json::Value& params,
                      uint64_t arrival) { return bridge.Handle(ctx, method, params, arrival); },
            [&bridge](std::string_view method, const json::Value& params, uint64_t arrival) {
              // A notification comes without a context of its own, so Background stands in.
              bridge.Notify(Context::Background(), method, params, arrival);
            })
        .value();
  });
  CheckAnswers(input, output);

  // A second pass puts the parameters of every decoded message through the prompt helpers,
  // whatever its method, so they are tested even where the bridge would not call them.
  for (std::string_view line : Split(input, "\n")) {
    const auto messages = jsonrpc::Decode(line);
    if (!messages) continue;
    // One line can decode to several messages.
    for (const jsonrpc::Message& message : *messages) CheckPrompt(message.Params);
  }
}

}  // namespace qv::fuzz
