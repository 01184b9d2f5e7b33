#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"
#include "support/http_fake.h"

namespace qv::test {

// A loopback stand-in for the model API that a real agent program talks to, in the dialect of one program:
// Anthropic's Messages for Claude Code, the Responses API for Codex, chat completions for Pi. Its model
// writes one file with the program's own tool, or calls a tool that the program offers, such as one of an MCP
// server's, and once the program reports the tool's result, it says it is done. It also answers the worker's
// own questions, which come as Messages or chat completions, streamed or not, whatever the program's dialect.
//
//   ModelApi api(ModelApi::kResponses);
//   api.Writes("Greet", {{"greeting.txt", "hello"}, {"farewell.txt", "bye"}});
//   ... a task whose prompt says "Greet" ...
//   EXPECT_EQ(api.ToolCalls(), 2);
class ModelApi {
 public:
  enum Dialect { kMessages, kResponses, kChatCompletions };

  // What each answer reports having used.
  static constexpr int64_t kInputTokens = 12000;
  static constexpr int64_t kOutputTokens = 1500;
  static constexpr std::string_view kDone = "Greeted.";

  explicit ModelApi(Dialect dialect);

  // The base that the program is given, such as "http://127.0.0.1:<port>" or with "/v1".
  std::string BaseURL() const;
  std::string URL(std::string_view path = {}) const { return server_.URL(path); }
  const HttpFake& Server() const { return server_; }

  struct File {
    std::string Name;
    std::string Content;
  };
  // A call of a tool that the program offers under `Name`, or with `Search` of its tool search for that name.
  // Codex offers an MCP server's tools in a namespace of their own.
  struct ToolUse {
    std::string Name;
    std::string Namespace;
    json::Object Arguments;
    bool Search = false;
  };
  // One answer: a file to write, a shell command to run, a tool to call, or else a text.
  struct Turn {
    std::optional<File> Write;
    std::optional<std::string> Command;
    std::optional<ToolUse> Use;
    std::string Text;
  };

  // A conversation whose requests offer tools and hold `marker` writes a file, on each turn of the operator's
  // the next of `files`, the last one for all that follow. Anything else is answered with text at once.
  void Writes(std::string marker, std::vector<File> files);
  // For chat completions: a conversation whose requests offer tools and hold `marker` has the program's
  // shell run `command` once, then answers with kDone, a line break and what the shell gave back.
  void Runs(std::string marker, std::string command);
  // A request that offers no tools and holds `marker` is answered with `text`; any other with "OK.".
  void Says(std::string marker, std::string text);
  // For Messages and the Responses API: a conversation whose requests offer tools and hold `marker` calls the
  // program's tool whose name is `tool` or ends in "__" and `tool`, with `arguments`, once. A program that
  // defers such tools, as Claude Code and Codex do with an MCP server's, is first asked to load it with its
  // tool search. Once the program reports the call's result, the answer is kDone, a line break and that
  // result; a program that never offers the tool gets a text that says so.
  void Calls(std::string marker, std::string tool, json::Object arguments);

  // From now on a request that carries another key, as "x-api-key" or as a bearer token, is refused with 401
  // and the error of its dialect, as a provider refuses a wrong, revoked or unpaid key.
  void RequireKey(std::string key);
  int64_t Refused() const;

  // How many answers and how many tool calls have gone out.
  int64_t Answers() const;
  int64_t ToolCalls() const;
  // The results that the program reported for the calls of Calls, as their text.
  std::vector<std::string> ToolResults() const;

  // What one request says of the tool of Calls, read in its dialect.
  struct Seen {
    bool AfterTool = false;
    std::optional<ToolUse> Offered;  // Named as the program offers it, without arguments.
    bool CanSearch = false;
    bool Searched = false;
    std::optional<std::string> Result;
  };

 private:
  struct Saying {
    std::string Marker;
    std::string Text;
  };
  struct Script {
    std::string Marker;
    std::vector<File> Files;
    std::string Command;
    std::string Tool;
    json::Object Arguments;
    std::vector<Saying> Sayings;
    std::vector<std::string> Results;
    int64_t Answers = 0;
    int64_t ToolCalls = 0;
    std::string Key;
    int64_t Refused = 0;
  };
  httpapi::Reply Serve(const httpapi::Request& request);
  Turn Next(std::string_view body, const json::Value& call, const Seen& seen);
  std::string Tool() const;

  const Dialect dialect_;
  Guarded<Script> script_;
  HttpFake server_;
};

}  // namespace qv::test
