#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "support/script.h"

// Pi's side of the RPC dialogue, for the scripted agent:
//
//   agent.Always({.Contains = "--help"}, test::Script());
//   agent.Always(test::PiSettles(test::PiStarts().Write("a.txt", "hi"), "Done."));
namespace qv::test {

// Pi's lines.
inline std::string PiAnswer(std::string_view id, const json::Object& data = {}) {
  return json::Encode(json::Object{{"type", "response"}, {"id", id}, {"success", true}, {"data", data}});
}

inline std::string PiEvent(std::string_view type) { return json::Encode(json::Object{{"type", type}}); }

inline std::string PiMessageEnd(const json::Object& message) {
  return json::Encode(json::Object{{"type", "message_end"}, {"message", message}});
}

// Takes the prompt, in a session that is not empty, and begins to work.
inline Script PiStarts() {
  return Script()
      .Expect(R"("id":"state")")
      .Reply(PiAnswer("stats-start"))
      .Reply(PiAnswer("state", {{"messageCount", 1}}))
      .Expect(R"("id":"prompt")")
      .Reply(PiAnswer("prompt"))
      .Reply(PiEvent("agent_start"))
      .Reply(PiMessageEnd({{"role", "user"}}));
}

// Ends the work after one turn that cost 0.25, and waits for the end of its input.
inline Script PiSettles(Script working, std::string_view text, std::string_view error = {}) {
  return working.Reply(PiMessageEnd({{"role", "assistant"}, {"content", text}, {"errorMessage", error}}))
      .Reply(PiEvent("turn_end"))
      .Reply(PiEvent("agent_settled"))
      .Expect(R"("id":"clear-final")")
      .Reply(PiAnswer("clear-final"))
      .Expect(R"("id":"stats-end")")
      .Reply(PiAnswer("stats-end", {{"cost", 0.25}}))
      .ReadStdin();
}

}  // namespace qv::test
