#include "support/model_api.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

constexpr std::string_view kSmallTalk = "OK.";

std::string Event(std::string_view name, const json::Object& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json::Encode(data));
}

std::string Data(const json::Object& data) { return fmt::format("data: {}\n\n", json::Encode(data)); }

httpapi::Response EventStream(std::string body) {
  return httpapi::WriteBytes(200, "text/event-stream", std::move(body));
}

// The last item of a list member, or null.
const json::Value& LastOf(const json::Value& request, std::string_view member) {
  static const json::Value kNull;
  const json::Array* items = request[member].AsArray();
  return items != nullptr && !items->empty() ? items->back() : kNull;
}

// Anthropic's Messages API: a user turn that carries a tool's result follows the tool call.
bool MessagesAfterTool(const json::Value& request) {
  const json::Array* content = LastOf(request, "messages")["content"].AsArray();
  return content != nullptr && std::ranges::any_of(*content, [](const json::Value& block) {
           return block["type"].String() == "tool_result";
         });
}

httpapi::Response MessagesAnswer(const json::Value& request, const ModelApi::Turn& turn) {
  const std::string model = request["model"].String();
  const json::Object usage{{"input_tokens", ModelApi::kInputTokens},
                           {"output_tokens", ModelApi::kOutputTokens},
                           {"cache_creation_input_tokens", 0},
                           {"cache_read_input_tokens", 0}};
  const auto& write = turn.Write;
  const json::Object input =
      write ? json::Object{{"file_path", write->Name}, {"content", write->Content}} : json::Object{};
  const std::string_view stop = write ? "tool_use" : "end_turn";
  if (!request["stream"].Bool()) {
    const json::Object block = write ? json::Object{{"type", "tool_use"},
                                                    {"id", "toolu_" + write->Name},
                                                    {"name", "Write"},
                                                    {"input", input}}
                                     : json::Object{{"type", "text"}, {"text", turn.Text}};
    const json::Object message{
        {"id", "msg_fake"},    {"type", "message"}, {"role", "assistant"},          {"model", model},
        {"stop_reason", stop}, {"usage", usage},    {"content", json::Array{block}}};
    return httpapi::WriteBytes(200, "application/json", json::Encode(message));
  }
  // A stream opens each block empty and sends its content in deltas.
  const json::Object block = write ? json::Object{{"type", "tool_use"},
                                                  {"id", "toolu_" + write->Name},
                                                  {"name", "Write"},
                                                  {"input", json::Object{}}}
                                   : json::Object{{"type", "text"}, {"text", ""}};
  const json::Object delta =
      write ? json::Object{{"type", "input_json_delta"}, {"partial_json", json::Encode(input)}}
            : json::Object{{"type", "text_delta"}, {"text", turn.Text}};
  std::string body = Event("message_start", {{"type", "message_start"},
                                             {"message", json::Object{{"id", "msg_fake"},
                                                                      {"type", "message"},
                                                                      {"role", "assistant"},
                                                                      {"model", model},
                                                                      {"content", json::Array{}},
                                                                      {"usage", usage}}}});
  body +=
      Event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}});
  body += Event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  body += Event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  body += Event("message_delta", {{"type", "message_delta"},
                                  {"delta", json::Object{{"stop_reason", stop}}},
                                  {"usage", json::Object{{"output_tokens", ModelApi::kOutputTokens}}}});
  body += Event("message_stop", {{"type", "message_stop"}});
  return EventStream(std::move(body));
}

// The Responses API: the input ends with the output of the call.
bool ResponsesAfterTool(const json::Value& request) {
  return LastOf(request, "input")["type"].String().ends_with("_call_output");
}

// Codex offers its patch tool to the models that it knows, and a shell to all.
json::Object ResponsesToolCall(const json::Value& request, const ModelApi::File& write) {
  const json::Array* tools = request["tools"].AsArray();
  const bool patches = tools != nullptr && std::ranges::any_of(*tools, [](const json::Value& tool) {
                         return tool["name"].String() == "apply_patch";
                       });
  if (!patches) {
    return {{"type", "function_call"},
            {"id", "fc_" + write.Name},
            {"call_id", "call_" + write.Name},
            {"name", "exec_command"},
            {"status", "completed"},
            {"arguments", json::Encode(json::Object{{"cmd", fmt::format("printf '%s\\n' '{}' > '{}'",
                                                                        write.Content, write.Name)}})}};
  }
  return {{"type", "custom_tool_call"},
          {"id", "ctc_" + write.Name},
          {"call_id", "call_" + write.Name},
          {"name", "apply_patch"},
          {"status", "completed"},
          {"input", fmt::format("*** Begin Patch\n*** Add File: {}\n+{}\n*** End Patch\n", write.Name,
                                write.Content)}};
}

httpapi::Response ResponsesAnswer(const json::Value& request, const ModelApi::Turn& turn) {
  const json::Object item =
      turn.Write ? ResponsesToolCall(request, *turn.Write)
                 : json::Object{{"type", "message"},
                                {"id", "msg_fake"},
                                {"role", "assistant"},
                                {"status", "completed"},
                                {"content", json::Array{json::Object{{"type", "output_text"},
                                                                     {"text", turn.Text},
                                                                     {"annotations", json::Array{}}}}}};
  const json::Object usage{{"input_tokens", ModelApi::kInputTokens},
                           {"input_tokens_details", json::Object{{"cached_tokens", 0}}},
                           {"output_tokens", ModelApi::kOutputTokens},
                           {"output_tokens_details", json::Object{{"reasoning_tokens", 0}}},
                           {"total_tokens", ModelApi::kInputTokens + ModelApi::kOutputTokens}};
  std::string body = Event("response.created",
                           {{"type", "response.created"}, {"response", json::Object{{"id", "resp_fake"}}}});
  body += Event("response.output_item.done",
                {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  body += Event("response.completed", {{"type", "response.completed"},
                                       {"response", json::Object{{"id", "resp_fake"}, {"usage", usage}}}});
  return EventStream(std::move(body));
}

// Chat completions: a message of the tool's follows the call.
bool ChatAfterTool(const json::Value& request) {
  return LastOf(request, "messages")["role"].String() == "tool";
}

// The text of that message, which is either a text or a list of parts.
std::string ChatToolOutput(const json::Value& request) {
  const json::Value& content = LastOf(request, "messages")["content"];
  const json::Array* parts = content.AsArray();
  if (parts == nullptr) return content.String();
  std::string text;
  for (const json::Value& part : *parts) text += part["text"].String();
  return text;
}

httpapi::Response ChatAnswer(const json::Value& request, const ModelApi::Turn& turn) {
  const auto& write = turn.Write;
  const json::Object usage{{"prompt_tokens", ModelApi::kInputTokens},
                           {"completion_tokens", ModelApi::kOutputTokens},
                           {"total_tokens", ModelApi::kInputTokens + ModelApi::kOutputTokens}};
  const bool calls = write || turn.Command;
  const std::string_view finish = calls ? "tool_calls" : "stop";
  const auto call = [&] {
    const auto [id, name, arguments] =
        write ? std::tuple("call_" + write->Name, "write",
                           json::Object{{"path", write->Name}, {"content", write->Content}})
              : std::tuple(std::string("call_shell"), "bash", json::Object{{"command", *turn.Command}});
    return json::Object{{"index", 0},
                        {"id", id},
                        {"type", "function"},
                        {"function", json::Object{{"name", name}, {"arguments", json::Encode(arguments)}}}};
  };
  json::Object message = calls ? json::Object{{"role", "assistant"}, {"tool_calls", json::Array{call()}}}
                               : json::Object{{"role", "assistant"}, {"content", turn.Text}};
  if (!request["stream"].Bool()) {
    if (calls) message.Set("content", json::Value());
    const json::Object completion{
        {"id", "chat_fake"},
        {"object", "chat.completion"},
        {"model", request["model"].String()},
        {"choices",
         json::Array{json::Object{
             {"index", 0}, {"message", std::move(message)}, {"finish_reason", std::string(finish)}}}},
        {"usage", usage}};
    return httpapi::WriteBytes(200, "application/json", json::Encode(completion));
  }
  const auto chunk = [&](json::Object delta, std::string_view finish_reason) {
    return Data({{"id", "chat_fake"},
                 {"object", "chat.completion.chunk"},
                 {"model", request["model"].String()},
                 {"choices",
                  json::Array{json::Object{
                      {"index", 0},
                      {"delta", std::move(delta)},
                      {"finish_reason",
                       finish_reason.empty() ? json::Value() : json::Value(std::string(finish_reason))}}}}});
  };
  std::string body = chunk(std::move(message), "");
  body += chunk({}, finish);
  body += Data({{"id", "chat_fake"},
                {"object", "chat.completion.chunk"},
                {"choices", json::Array{}},
                {"usage", usage}});
  body += "data: [DONE]\n\n";
  return EventStream(std::move(body));
}

}  // namespace

ModelApi::ModelApi(Dialect dialect) : dialect_(dialect) {
  server_.On("/", std::bind_front(&ModelApi::Serve, this));
}

std::string ModelApi::BaseURL() const { return dialect_ == kMessages ? server_.URL() : server_.URL("/v1"); }

void ModelApi::Writes(std::string marker, std::vector<File> files) {
  auto script = script_.Lock();
  script->Marker = std::move(marker);
  script->Files = std::move(files);
}

void ModelApi::Runs(std::string marker, std::string command) {
  auto script = script_.Lock();
  script->Marker = std::move(marker);
  script->Command = std::move(command);
}

void ModelApi::Says(std::string marker, std::string text) {
  script_.Lock()->Sayings.push_back({std::move(marker), std::move(text)});
}

int64_t ModelApi::Answers() const { return script_.Lock()->Answers; }

int64_t ModelApi::ToolCalls() const { return script_.Lock()->ToolCalls; }

ModelApi::Turn ModelApi::Next(std::string_view body, const json::Value& call, bool after_tool) {
  // The worker's own short questions offer no tools.
  const bool offers_tools = call.Find("tools") != nullptr;
  auto script = script_.Lock();
  ++script->Answers;
  if (!offers_tools) {
    const auto said = std::ranges::find_if(
        script->Sayings, [&](const Saying& saying) { return body.contains(saying.Marker); });
    return {.Text = said != script->Sayings.end() ? said->Text : std::string(kSmallTalk)};
  }
  if (!body.contains(script->Marker)) return {.Text = std::string(kDone)};
  if (!script->Command.empty()) {
    if (after_tool) return {.Text = fmt::format("{}\n{}", kDone, ChatToolOutput(call))};
    ++script->ToolCalls;
    return {.Command = script->Command};
  }
  if (after_tool || script->Files.empty()) return {.Text = std::string(kDone)};
  const size_t turn = std::min<size_t>(script->ToolCalls++, script->Files.size() - 1);
  return {.Write = script->Files[turn]};
}

httpapi::Reply ModelApi::Serve(const httpapi::Request& request) {
  if (request.Method != "POST") return Answer(404, R"({"error":{"message":"no such route"}})");
  const auto read = [&](auto answer, bool (*after_tool)(const json::Value&)) -> httpapi::Reply {
    const std::string body = TRY(httpapi::ReadBody(request));
    const json::Value call = Must(json::Parse(body));
    return answer(call, Next(body, call, after_tool(call)));
  };
  if (request.Path == "/v1/messages") return read(MessagesAnswer, MessagesAfterTool);
  if (request.Path == "/v1/responses") return read(ResponsesAnswer, ResponsesAfterTool);
  if (request.Path == "/v1/chat/completions") return read(ChatAnswer, ChatAfterTool);
  return Answer(404, R"({"error":{"message":"no such route"}})");
}

}  // namespace qv::test
