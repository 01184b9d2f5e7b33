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
// writes one file with the program's own tool, and once the program reports the tool's result, it says it is
// done. It also answers the worker's own questions, which come as Messages or chat completions, streamed or
// not, whatever the program's dialect.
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
  // One answer: a file to write, a shell command to run, or else a text.
  struct Turn {
    std::optional<File> Write;
    std::optional<std::string> Command;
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

  // How many answers and how many tool calls have gone out.
  int64_t Answers() const;
  int64_t ToolCalls() const;

 private:
  struct Saying {
    std::string Marker;
    std::string Text;
  };
  struct Script {
    std::string Marker;
    std::vector<File> Files;
    std::string Command;
    std::vector<Saying> Sayings;
    int64_t Answers = 0;
    int64_t ToolCalls = 0;
  };
  httpapi::Reply Serve(const httpapi::Request& request);
  Turn Next(std::string_view body, const json::Value& call, bool after_tool);

  const Dialect dialect_;
  Guarded<Script> script_;
  HttpFake server_;
};

}  // namespace qv::test
