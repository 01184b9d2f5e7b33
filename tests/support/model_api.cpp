/*
 * Plays a model service for agent programs in three API dialects, answering from a script that the
 * test sets. Serve checks the key and picks a reader and an answer function by path; the reader
 * boils the request down to a Seen, Next turns that and the script into a Turn, and the answer
 * function writes the Turn in its dialect. Where a conversation stands is read from the request
 * itself, while the script and its counters are shared by all conversations under one lock. The
 * script should be set before the client's first request.
 */
#include "support/model_api.h"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "support/matchers.h"

namespace qv::test {
namespace {

constexpr std::string_view kSmallTalk = "OK.";

// The empty line at the end closes the event: a client of server-sent events holds the fields back
// until it comes.
std::string Event(std::string_view name, const json::Object& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json::Encode(data));
}

std::string Data(const json::Object& data) { return fmt::format("data: {}\n\n", json::Encode(data)); }

httpapi::Response EventStream(std::string body) {
  return httpapi::WriteBytes(200, "text/event-stream", std::move(body));
}

// The last item of a list member, or null.
const json::Value& LastOf(const json::Value& request, std::string_view member) {
  // Static, since the caller gets a reference that must outlive this call. Callers index the
  // result without a check, so a missing, empty or non-list member has to give a value too.
  static const json::Value kNull;
  const json::Array* items = request[member].AsArray();
  return items != nullptr && !items->empty() ? items->back() : kNull;
}

// The ids of a call of Calls and of the tool search before it.
constexpr std::string_view kCallID = "call_tool";
constexpr std::string_view kSearchID = "call_search";

// The texts of a tool's result, which is either a text or a list of parts.
std::string TextOf(const json::Value& content) {
  if (content.IsString()) return content.String();
  std::vector<std::string> texts;
  for (const json::Value& part : content.Items()) {
    if (part["text"].IsString()) texts.push_back(part["text"].String());
  }
  return Join(texts, "\n");
}

// The name in `text` that ends in "__" and `tool`, such as that of a deferred tool in a list of names.
std::string DeferredName(std::string_view text, std::string_view tool) {
  // For the tool "ping" the suffix is "__ping". In "mcp__srv__ping_all, mcp__srv__ping" the first
  // hit is followed by '_' and skipped as part of a longer name; from the second the start moves
  // back to the blank, which gives "mcp__srv__ping".
  const std::string suffix = fmt::format("__{}", tool);
  const auto in_name = [](char c) {
    // isalnum() is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  };
  for (size_t at = text.find(suffix); at != std::string_view::npos; at = text.find(suffix, at + 1)) {
    const size_t end = at + suffix.size();
    if (end < text.size() && in_name(text[end])) continue;
    size_t begin = at;
    while (begin > 0 && in_name(text[begin - 1])) --begin;
    if (begin < at) return std::string(text.substr(begin, end - begin));
  }
  return {};
}

// The tool "ping" accepts "ping" and "mcp__srv__ping", but not "shipping".
bool IsNamed(std::string_view name, std::string_view tool) {
  return name == tool || name.ends_with(fmt::format("__{}", tool));
}

// Anthropic's Messages API: a user turn that carries a tool's result follows the tool call. Claude Code
// offers an MCP server's tools by name alone, and loads one into the list of tools once its ToolSearch has
// been called with "select:" and that name.
ModelApi::Seen MessagesSeen(const json::Value& request, std::string_view tool) {
  ModelApi::Seen seen;
  // Only the last message decides AfterTool: an earlier result belongs to a turn that is over.
  // Content given as a plain string is no array and so carries no result.
  const json::Array* content = LastOf(request, "messages")["content"].AsArray();
  seen.AfterTool = content != nullptr && std::ranges::any_of(*content, [](const json::Value& block) {
                     return block["type"].String() == "tool_result";
                   });
  if (tool.empty()) return seen;
  for (const json::Value& offered : request["tools"].Items()) {
    const std::string& name = offered["name"].String();
    if (name == "ToolSearch") seen.CanSearch = true;
    if (IsNamed(name, tool)) seen.Offered = ModelApi::ToolUse{.Name = name};
  }
  std::string deferred;
  // The whole history is searched, since the deferred names may stand in an early message and the
  // results in later ones. The first name found is kept, but the last result with the call's id
  // wins.
  for (const json::Value& message : request["messages"].Items()) {
    for (const json::Value& block : message["content"].Items()) {
      if (deferred.empty()) deferred = DeferredName(block["text"].String(), tool);
      if (block["type"].String() != "tool_result") continue;
      // The ids given out in MessagesToolUse come back here, which tells the search's result from
      // the tool's.
      if (block["tool_use_id"].String() == kSearchID) seen.Searched = true;
      if (block["tool_use_id"].String() == kCallID) seen.Result = TextOf(block["content"]);
    }
  }
  // A search is the way out only when the tool itself is not in the list. Searched stops a second
  // one: if the first did not load the tool, Offered stays empty and Next says so instead of
  // searching forever.
  if (!seen.Offered && seen.CanSearch && !seen.Searched && !deferred.empty()) {
    seen.Offered = ModelApi::ToolUse{.Name = std::move(deferred), .Search = true};
  }
  return seen;
}

// The tool call of a turn as the Messages API sends it, or null for a text.
std::optional<json::Object> MessagesToolUse(const ModelApi::Turn& turn) {
  if (const auto& write = turn.Write) {
    return json::Object{{"type", "tool_use"},
                        {"id", "toolu_" + write->Name},
                        {"name", "Write"},
                        {"input", json::Object{{"file_path", write->Name}, {"content", write->Content}}}};
  }
  if (const auto& use = turn.Use) {
    if (use->Search) {
      return json::Object{{"type", "tool_use"},
                          {"id", std::string(kSearchID)},
                          {"name", "ToolSearch"},
                          {"input", json::Object{{"query", "select:" + use->Name}}}};
    }
    return json::Object{
        {"type", "tool_use"}, {"id", std::string(kCallID)}, {"name", use->Name}, {"input", use->Arguments}};
  }
  return std::nullopt;
}

httpapi::Response MessagesAnswer(const json::Value& request, const ModelApi::Turn& turn) {
  const std::string model = request["model"].String();
  const json::Object usage{{"input_tokens", ModelApi::kInputTokens},
                           {"output_tokens", ModelApi::kOutputTokens},
                           {"cache_creation_input_tokens", 0},
                           {"cache_read_input_tokens", 0}};
  const std::optional<json::Object> use = MessagesToolUse(turn);
  const std::string_view stop = use ? "tool_use" : "end_turn";
  if (!request["stream"].Bool()) {
    const json::Object block = use ? *use : json::Object{{"type", "text"}, {"text", turn.Text}};
    const json::Object message{
        {"id", "msg_fake"},    {"type", "message"}, {"role", "assistant"},          {"model", model},
        {"stop_reason", stop}, {"usage", usage},    {"content", json::Array{block}}};
    return httpapi::WriteBytes(200, "application/json", json::Encode(message));
  }
  // A stream opens each block empty and sends its content in deltas.
  json::Object block{{"type", "text"}, {"text", ""}};
  json::Object delta{{"type", "text_delta"}, {"text", turn.Text}};
  if (use) {
    block = *use;
    // Only the copy in block is emptied; the delta below still encodes the input from use, as JSON
    // text that the client parses once the block is closed.
    block.Set("input", json::Object{});
    delta = {{"type", "input_json_delta"}, {"partial_json", json::Encode((*use)["input"])}};
  }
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

// The Responses API: the input ends with the output of the call. Codex offers an MCP server's tools through
// its tool search, which it runs itself and whose output lists them in a namespace.
ModelApi::Seen ResponsesSeen(const json::Value& request, std::string_view tool) {
  ModelApi::Seen seen;
  const std::string last = LastOf(request, "input")["type"].String();
  // The suffix covers "function_call_output" and "custom_tool_call_output", the replies to both
  // forms of ResponsesToolCall; the search's output ends differently and is named by itself.
  seen.AfterTool = last.ends_with("_call_output") || last == "tool_search_output";
  if (tool.empty()) return seen;
  const auto look = [&](const json::Value& offered) {
    if (offered["type"].String() == "namespace") {
      for (const json::Value& inner : offered["tools"].Items()) {
        // Within a namespace the names are bare, so this compares them whole, and the namespace is
        // kept for ResponsesToolUse to send back with the call.
        if (inner["name"].String() == tool) {
          seen.Offered =
              ModelApi::ToolUse{.Name = inner["name"].String(), .Namespace = offered["name"].String()};
        }
      }
    } else if (offered["type"].String() == "tool_search") {
      seen.CanSearch = true;
    } else if (IsNamed(offered["name"].String(), tool)) {
      seen.Offered = ModelApi::ToolUse{.Name = offered["name"].String()};
    }
  };
  for (const json::Value& offered : request["tools"].Items()) look(offered);
  for (const json::Value& item : request["input"].Items()) {
    const std::string& type = item["type"].String();
    if (type == "tool_search_output" && item["call_id"].String() == kSearchID) {
      seen.Searched = true;
      for (const json::Value& offered : item["tools"].Items()) look(offered);
    }
    if (type == "function_call_output" && item["call_id"].String() == kCallID) {
      seen.Result = TextOf(item["output"]);
    }
  }
  // No full name is needed, unlike in MessagesSeen: the tool's bare name serves as the query. As
  // there, Searched allows one search per conversation.
  if (!seen.Offered && seen.CanSearch && !seen.Searched) {
    seen.Offered = ModelApi::ToolUse{.Name = std::string(tool), .Search = true};
  }
  return seen;
}

// Codex offers its patch tool to the models that it knows, and a shell to all.
json::Object ResponsesToolCall(const json::Value& request, const ModelApi::File& write) {
  const json::Array* tools = request["tools"].AsArray();
  const bool patches = tools != nullptr && std::ranges::any_of(*tools, [](const json::Value& tool) {
                         return tool["name"].String() == "apply_patch";
                       });
  // For the file a.txt with the content hi the command is printf '%s\n' 'hi' > 'a.txt'. Both stand
  // in single quotes, so neither may contain one.
  if (!patches) {
    return {{"type", "function_call"},
            {"id", "fc_" + write.Name},
            {"call_id", "call_" + write.Name},
            {"name", "exec_command"},
            {"status", "completed"},
            {"arguments", json::Encode(json::Object{{"cmd", fmt::format("printf '%s\\n' '{}' > '{}'",
                                                                        write.Content, write.Name)}})}};
  }
  // A single '+' marks the content as one added line, so it must not contain a line break.
  return {{"type", "custom_tool_call"},
          {"id", "ctc_" + write.Name},
          {"call_id", "call_" + write.Name},
          {"name", "apply_patch"},
          {"status", "completed"},
          {"input", fmt::format("*** Begin Patch\n*** Add File: {}\n+{}\n*** End Patch\n", write.Name,
                                write.Content)}};
}

json::Object ResponsesToolUse(const ModelApi::ToolUse& use) {
  if (use.Search) {
    return {{"type", "tool_search_call"},
            {"id", "ts_fake"},
            {"call_id", std::string(kSearchID)},
            {"execution", "client"},
            {"status", "completed"},
            {"arguments", json::Object{{"query", use.Name}}}};
  }
  json::Object call{{"type", "function_call"},         {"id", "fc_fake"},
                    {"call_id", std::string(kCallID)}, {"name", use.Name},
                    {"status", "completed"},           {"arguments", json::Encode(use.Arguments)}};
  if (!use.Namespace.empty()) call.Set("namespace", use.Namespace);
  return call;
}

// Takes a file before a tool call and a tool call before text. Unlike in the other two dialects,
// the answer is a stream whether or not the request asks for one, with the item sent whole and no
// deltas.
httpapi::Response ResponsesAnswer(const json::Value& request, const ModelApi::Turn& turn) {
  const json::Object item =
      turn.Write ? ResponsesToolCall(request, *turn.Write)
      : turn.Use ? ResponsesToolUse(*turn.Use)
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
ModelApi::Seen ChatSeen(const json::Value& request, std::string_view) {
  // Leaves Offered and Result empty, so a script set by Calls gets the answer that no such tool
  // was offered; in this dialect a tool is called through Writes or Runs.
  return {.AfterTool = LastOf(request, "messages")["role"].String() == "tool"};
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
  // A function, so that turn.Command is read only when there is a call to make; a plain text has
  // neither file nor command.
  const auto call = [&] {
    // Both tuples must have one type for the conditional, hence the std::string around the fixed
    // id.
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
  // The finish reason is null in each chunk until the one that ends the choice, which comes with
  // an empty delta.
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
  // The end mark is no JSON, so it does not go through Data().
  body += "data: [DONE]\n\n";
  return EventStream(std::move(body));
}

}  // namespace

ModelApi::ModelApi(Dialect dialect) : dialect_(dialect) {
  // "/" matches every path, so the routing and the 404 for unknown paths are Serve's own. The
  // handler holds this, so the object must stay where it is.
  server_.On("/", std::bind_front(&ModelApi::Serve, this));
}

// Messages clients add "/v1/messages" to the base themselves; the others add only "/responses" or
// "/chat/completions", so theirs has to end in "/v1".
std::string ModelApi::BaseURL() const { return dialect_ == kMessages ? server_.URL() : server_.URL("/v1"); }

void ModelApi::Writes(std::string marker, std::vector<File> files) {
  // Writes, Runs and Calls share one marker, and the latest of them sets it. None clears what
  // another set: Next looks at the tool first, then the command, then the files. The lock is held
  // throughout, so no request sees a new marker with old files.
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
  // Adds to the earlier ones, and Next takes the first whose marker occurs, so a narrower marker
  // has to be set before a wider one.
  script_.Lock()->Sayings.push_back({std::move(marker), std::move(text)});
}

int64_t ModelApi::Answers() const { return script_.Lock()->Answers; }

void ModelApi::RequireKey(std::string key) { script_.Lock()->Key = std::move(key); }

int64_t ModelApi::Refused() const { return script_.Lock()->Refused; }

void ModelApi::Calls(std::string marker, std::string tool, json::Object arguments) {
  auto script = script_.Lock();
  script->Marker = std::move(marker);
  script->Tool = std::move(tool);
  script->Arguments = std::move(arguments);
}

int64_t ModelApi::ToolCalls() const { return script_.Lock()->ToolCalls; }

std::vector<std::string> ModelApi::ToolResults() const { return script_.Lock()->Results; }

std::string ModelApi::Tool() const { return script_.Lock()->Tool; }

ModelApi::Turn ModelApi::Next(std::string_view body, const json::Value& call, const Seen& seen) {
  const bool after_tool = seen.AfterTool;
  // The worker's own short questions offer no tools.
  const bool offers_tools = call.Find("tools") != nullptr;
  auto script = script_.Lock();
  ++script->Answers;
  if (!offers_tools) {
    const auto said = std::ranges::find_if(
        script->Sayings, [&](const Saying& saying) { return body.contains(saying.Marker); });
    return {.Text = said != script->Sayings.end() ? said->Text : std::string(kSmallTalk)};
  }
  // The body carries the whole conversation, so the marker of the first prompt is still found in
  // the turns after a tool call. A request with tools but without the marker is done at once.
  if (!body.contains(script->Marker)) return {.Text = std::string(kDone)};
  if (!script->Tool.empty()) {
    if (seen.Result) {
      // A result stays in the history and is seen again in each later request of its conversation.
      // After one call ToolCalls is 1: the first sight finds 0 results and adds one, the next
      // finds 1 and adds none.
      if (script->Results.size() < static_cast<size_t>(script->ToolCalls)) {
        script->Results.push_back(*seen.Result);
      }
      return {.Text = fmt::format("{}\n{}", kDone, *seen.Result)};
    }
    if (!seen.Offered) return {.Text = fmt::format("No tool named {} was offered.", script->Tool)};
    ToolUse use = *seen.Offered;
    // A search is only the step before the call: it is not counted and carries none of the
    // script's arguments. The call follows once the client returns with the tool loaded.
    if (!use.Search) {
      ++script->ToolCalls;
      use.Arguments = script->Arguments;
    }
    return {.Use = std::move(use)};
  }
  if (!script->Command.empty()) {
    if (after_tool) return {.Text = fmt::format("{}\n{}", kDone, ChatToolOutput(call))};
    ++script->ToolCalls;
    return {.Command = script->Command};
  }
  if (after_tool || script->Files.empty()) return {.Text = std::string(kDone)};
  // One file per prompt, as the reply to its tool result is kDone. With two files, ToolCalls of 0,
  // 1 and 2 give the indexes 0, 1 and 1, so the last file is written again from then on.
  const size_t turn = std::min<size_t>(script->ToolCalls++, script->Files.size() - 1);
  return {.Write = script->Files[turn]};
}

httpapi::Reply ModelApi::Serve(const httpapi::Request& request) {
  if (request.Method != "POST") return Answer(404, R"({"error":{"message":"no such route"}})");
  {
    // In a scope of its own, as Tool() and Next take the same lock further down.
    auto script = script_.Lock();
    const std::string bearer = request.Header("Authorization");
    const std::string given = bearer.starts_with("Bearer ") ? bearer.substr(7) : request.Header("x-api-key");
    if (!script->Key.empty() && given != script->Key) {
      ++script->Refused;
      if (request.Path == "/v1/messages") {
        return Answer(
            401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
      }
      return Answer(401,
                    R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error",)"
                    R"("param":null,"code":"invalid_api_key"}})");
    }
  }
  using Reader = Seen (*)(const json::Value&, std::string_view);
  const auto read = [&](auto answer, Reader reader) -> httpapi::Reply {
    const std::string body = TRY(httpapi::ReadBody(request));
    // A body that cannot be read becomes the reply's error through TRY, while one that is no JSON
    // throws.
    const json::Value call = Must(json::Parse(body));
    // The name from Tool() is a temporary that lives until this statement ends, long enough for
    // the reader, whose Seen must hold strings of its own. Tool() has given the lock back before
    // Next takes it.
    return answer(call, Next(body, call, reader(call, Tool())));
  };
  // The path alone selects the dialect; the one given to the constructor plays no part here.
  if (request.Path == "/v1/messages") return read(MessagesAnswer, MessagesSeen);
  if (request.Path == "/v1/responses") return read(ResponsesAnswer, ResponsesSeen);
  if (request.Path == "/v1/chat/completions") return read(ChatAnswer, ChatSeen);
  return Answer(404, R"({"error":{"message":"no such route"}})");
}

}  // namespace qv::test
