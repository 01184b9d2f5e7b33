/*
 * Answers MCP requests and serves one client over lines of input and output. Server turns a
 * request into its answer; a tool call goes through Prepare, which checks it, and Run, which calls
 * the handler. ServeLines reads on the calling thread and passes lines to a LineSession, which
 * starts a thread for a tool call or a batch and answers the rest at once. InFlightCalls ties the
 * two sides together: a call is entered before its thread starts, a cancel notification marks the
 * entry, and the end of the call removes it and tells whether to answer.
 */
#include "mcp/server/server.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/guarded.h"
#include "base/text.h"
#include "base/thread_group.h"
#include "mcp/server/schema.h"
#include "os/line_reader.h"

namespace qv::mcp {
namespace {

constexpr std::string_view kCallTool = "tools/call";

// A message line may carry a whole file for artifact_save, so the limit is generous.
constexpr size_t kMaxLine = size_t{64} << 20;

struct CallToolParams {
  std::string Name;
  json::Value Arguments;

  static void Fields(auto& self, auto&& field) {
    field("name", self.Name);
    field("arguments", self.Arguments);
  }
};

}  // namespace

// The result views the static table, not `requested`, so it outlives the message. A request for
// "2024-11-05" matches no entry and gets "2025-06-18".
std::string_view Server::Negotiate(std::string_view requested) {
  for (std::string_view served : kServedVersions) {
    if (served == requested) return served;
  }
  return kServedVersions[0];
}

bool Server::Knows(std::string_view method) {
  // Keep this in step with the branches of Handle: LineSession::Refused lets a method unknown here
  // through to Handle, so one that is served there but missing here would be answered before
  // initialize.
  return method == kInitialize || method == kPing || method == kListTools || method == kCallTool;
}

// Revisions are dates with the year first and zero padding, so text order is time order:
// "2025-03-26" sorts before "2025-06-18". An empty version sorts first as well, so a caller must
// rule that out beforehand, as ReceiveBatch does.
bool Server::AllowsBatches(std::string_view version) { return version < "2025-06-18"; }

jsonrpc::Message Server::NoBatches(std::string_view version) {
  // The refusal is for the batch as a whole, which has no id of its own, hence the null.
  return jsonrpc::Failure(nullptr, jsonrpc::kInvalidRequest,
                          "Invalid Request: protocol revision " + std::string(version) +
                              " has no batches; send one message at a time");
}

jsonrpc::Message Server::NotInitialized(const json::Value& id) {
  return jsonrpc::Failure(id, jsonrpc::kInvalidRequest,
                          "Invalid Request: the session is not initialized; send initialize first");
}

void Server::AddTool(Tool tool, ToolHandler handler) {
  // Prepare takes the first tool whose name matches, so a second one of that name could never be
  // called.
  for (const Tool& known : tools_) {
    if (known.Name == tool.Name) std::abort();
  }
  // The two vectors run in parallel: the index that Prepare finds in tools_ is the one that Run
  // uses in handlers_, so both must grow together and in the same order.
  tools_.push_back(std::move(tool));
  handlers_.push_back(std::move(handler));
}

std::optional<jsonrpc::Message> Server::Handle(const Call& call, const jsonrpc::Message& message,
                                               std::string* version) const {
  if (!message.IsRequest()) return std::nullopt;
  if (message.Method == kInitialize) {
    // A refusal here returns before `version` is written, so the caller's text stays as it was.
    if (!message.Params["protocolVersion"].IsString()) {
      return jsonrpc::Failure(message.ID, jsonrpc::kInvalidParams,
                              "invalid params: protocolVersion must be the text of a protocol revision");
    }
    const std::string_view chosen = Negotiate(message.Params["protocolVersion"].String());
    if (version != nullptr) *version = std::string(chosen);
    InitializeResult result{.ProtocolVersion = std::string(chosen),
                            .Capabilities = json::Object{{"tools", json::Object{{"listChanged", false}}}},
                            .ServerInfo = info_};
    return jsonrpc::Success(message.ID, result);
  }
  if (message.Method == kPing) return jsonrpc::Success(message.ID, json::Object{});
  if (message.Method == kListTools) return jsonrpc::Success(message.ID, ListToolsResult{.Tools = tools_});
  if (message.Method == kCallTool) {
    auto prepared = Prepare(message);
    if (auto* refusal = std::get_if<jsonrpc::Message>(&prepared)) return std::move(*refusal);
    return Run(call, std::get<PreparedCall>(prepared));
  }
  return jsonrpc::Failure(message.ID, jsonrpc::kMethodNotFound, "method not found: " + message.Method);
}

std::variant<jsonrpc::Message, PreparedCall> Server::Prepare(const jsonrpc::Message& message) const {
  auto params = json::Convert<CallToolParams>(message.Params);
  if (!params)
    return jsonrpc::Failure(message.ID, jsonrpc::kInvalidParams,
                            "invalid params: " + params.error().Message());
  for (size_t i = 0; i < tools_.size(); ++i) {
    if (tools_[i].Name != params->Name) continue;
    // Null arguments count as an empty object, so a tool with no required properties accepts them,
    // and one that has some reports the missing property instead of a wrong type.
    json::Value arguments = params->Arguments.IsNull() ? json::Value(json::Object{}) : params->Arguments;
    if (Status fits = CheckSchema(tools_[i].InputSchema, arguments); !fits) {
      return jsonrpc::Failure(message.ID, jsonrpc::kInvalidParams,
                              "invalid arguments for tool " + params->Name + ": " + fits.error().Message());
    }
    return PreparedCall{.ID = message.ID, .Tool = i, .Arguments = std::move(arguments)};
  }
  return jsonrpc::Failure(message.ID, jsonrpc::kInvalidParams, "unknown tool " + Quoted(params->Name));
}

jsonrpc::Message Server::Run(const Call& call, const PreparedCall& prepared) const {
  // The index is used as it is, so `prepared` must come from Prepare of this same server. Tools
  // are only appended, so an index once found stays valid.
  const ToolResult result = handlers_[prepared.Tool](call, prepared.Arguments);
  json::Object answer = json::Object::Ordered(
      {{"content", json::Array{json::Object::Ordered({{"type", "text"}, {"text", result.Text}})}}});
  // A tool's own failure is still a JSON-RPC success whose result carries isError; a wrong name or
  // wrong arguments become JSON-RPC errors in Prepare. The key is left out when the tool succeeds.
  if (result.IsError) answer.Set("isError", true);
  return jsonrpc::Success(prepared.ID, std::move(answer));
}

std::shared_ptr<CancelScope> InFlightCalls::Start(const Context& parent, const json::Value& id) {
  // The scope is shared between the entry and the caller, so it stays alive for the running call
  // after Finish has erased the entry.
  auto call = std::make_shared<CancelScope>(parent.WithCancel());
  // The key is the encoded id, which keeps the number 1 and the text "1" apart.
  calls_.Lock()->insert_or_assign(json::Encode(id), Entry{.Call = call});
  return call;
}

void InFlightCalls::Cancel(const json::Value& id) {
  if (id.IsNull()) return;
  auto calls = calls_.Lock();
  auto found = calls->find(json::Encode(id));
  if (found == calls->end()) return;
  // The entry stays until the call ends, so that its answer is held back.
  found->second.Cancelled = true;
  // The mark and the cancellation happen under the lock that Finish takes, so a call woken by its
  // context finds itself marked when it finishes.
  found->second.Call->Cancel(Error("the client cancelled the request"));
}

bool InFlightCalls::Finish(const json::Value& id) {
  // Reading the mark and erasing the entry are one step under the lock: a cancel either comes
  // before it and holds the answer back, or comes after it, finds no entry and does nothing.
  auto calls = calls_.Lock();
  auto found = calls->find(json::Encode(id));
  // With no entry there is no record of a cancel, so the answer counts as wanted.
  if (found == calls->end()) return true;
  const bool wanted = !found->second.Cancelled;
  calls->erase(found);
  return wanted;
}

namespace {

// One client over standard input and output: its life cycle and the calls that it may still cancel.
class LineSession {
 public:
  LineSession(const Context& ctx, const Server& server, os::File& out)
      : serving_(ctx.WithCancel()), server_(server), out_(out) {}
  // The threads use `this`, so they must have ended before any member is destroyed, whichever way
  // the session is left.
  ~LineSession() { End(); }

  void Receive(std::string_view line) {
    bool batch = false;
    auto messages = jsonrpc::Decode(line, &batch);
    if (!messages) return Send(jsonrpc::Refusal(messages.error()));
    if (batch) return ReceiveBatch(std::move(*messages));
    jsonrpc::Message& message = messages->front();
    // The session sends no requests of its own, so there is nothing that a response could belong
    // to.
    if (message.IsResponse()) return;
    if (!message.IsRequest()) return Notified(message);
    if (message.Method == kInitialize) {
      std::string version;
      std::optional<jsonrpc::Message> answer = server_.Handle(Call{.Ctx = serving_}, message, &version);
      // This runs on the reading thread, so the revision is stored before the next line is read. A
      // failed initialize leaves the stored one alone.
      if (answer && !answer->Error) *version_.Lock() = version;
      return Send(*answer);
    }
    if (auto refused = Refused(message)) return Send(*refused);
    if (message.Method != kCallTool) {
      if (auto answer = server_.Handle(Call{.Ctx = serving_}, message)) Send(*answer);
      return;
    }
    auto prepared = server_.Prepare(message);
    if (auto* refusal = std::get_if<jsonrpc::Message>(&prepared)) return Send(*refusal);
    // The call is entered only once Prepare has accepted it, so a refusal leaves nothing to clean
    // up, and before the thread starts, so that a cancel on the very next line finds it.
    auto call = in_flight_.Start(serving_, message.ID);
    const Status started =
        calls_.TrySpawn([this, call, prepared = std::move(std::get<PreparedCall>(prepared))] {
          const jsonrpc::Message answer = server_.Run(Call{.Ctx = *call}, prepared);
          // Wanted also removes the entry, so it is asked once, after the tool has returned.
          if (Wanted(prepared.ID, *call)) Send(answer);
        });
    if (!started) {
      // The call never ran, so its entry is removed here. No cancel can have come in between,
      // since this thread is also the one that reads.
      in_flight_.Finish(message.ID);
      Send(jsonrpc::NoThread(message.ID, started.error()));
    }
  }

  void Send(const jsonrpc::Message& answer) { SendText(jsonrpc::Encode(answer)); }

  // Cancels what is in flight and waits for it to end.
  void End() {
    // Cancelling comes first, or Join would wait for tools that end only when their context does.
    serving_.Cancel(Error("the client closed its input"));
    calls_.Join();
  }

 private:
  using Scope = std::shared_ptr<CancelScope>;

  void SendText(std::string text) {
    // The newline is added first so that a message and its end go out in one Write; the lock keeps
    // the lines of concurrent calls from mixing.
    text += '\n';
    std::lock_guard lock(writing_);
    out_.Write(text).Ignore();
  }

  // Whether a tool call's answer is still to be written: not when the client cancelled it, nor when the end
  // of the input did, for the client has gone and may take a late answer for a fault.
  bool Wanted(const json::Value& id, const Context& call) { return in_flight_.Finish(id) && !call.Done(); }

  // The answer to a request of a batch, if it is still to be written. The end of the input cuts short only
  // what waits on the context, a tool call that runs; the answers of the others, a refused call's among them,
  // are what they would have been.
  std::optional<jsonrpc::Message> Answer(const jsonrpc::Message& request, const Context& call) {
    // Each path below calls Finish once, directly or through Wanted, so that no entry outlives its
    // request.
    if (request.Method == kInitialize) {
      if (!in_flight_.Finish(request.ID)) return std::nullopt;
      return jsonrpc::Failure(request.ID, jsonrpc::kInvalidRequest, "initialize may not be part of a batch");
    }
    if (request.Method != kCallTool) {
      std::optional<jsonrpc::Message> answer = server_.Handle(Call{.Ctx = call}, request);
      if (!in_flight_.Finish(request.ID)) return std::nullopt;
      return answer;
    }
    auto prepared = server_.Prepare(request);
    if (auto* refusal = std::get_if<jsonrpc::Message>(&prepared)) {
      if (!in_flight_.Finish(request.ID)) return std::nullopt;
      return std::move(*refusal);
    }
    jsonrpc::Message answer = server_.Run(Call{.Ctx = call}, std::get<PreparedCall>(prepared));
    if (!Wanted(request.ID, call)) return std::nullopt;
    return answer;
  }

  std::optional<jsonrpc::Message> Refused(const jsonrpc::Message& request) {
    // Before initialize, "tools/list" is refused, while ping is answered and an unknown method
    // goes on to Handle, which says that it is not found.
    if (request.Method == kPing || !Server::Knows(request.Method) || !version_.Lock()->empty())
      return std::nullopt;
    return Server::NotInitialized(request.ID);
  }

  void ReceiveBatch(std::vector<jsonrpc::Message> messages) {
    const std::string version = *version_.Lock();
    if (version.empty()) return Send(Server::NotInitialized(nullptr));
    if (!Server::AllowsBatches(version)) return Send(Server::NoBatches(version));
    std::vector<std::pair<jsonrpc::Message, Scope>> requests;
    std::vector<jsonrpc::Message> refused;
    for (jsonrpc::Message& message : messages) {
      // An invalid element goes out as it stands, as one of the batch's answers.
      if (message.Invalid) {
        refused.push_back(std::move(message));
        continue;
      }
      if (message.IsResponse()) continue;
      if (!message.IsRequest()) {
        Notified(message);
        continue;
      }
      // Requests are entered while the batch is still being read, so a cancel later in the same
      // batch takes effect: for a call 7 followed by a cancel of 7, the call is marked before it
      // starts and gets no answer.
      Scope call = in_flight_.Start(serving_, message.ID);
      requests.emplace_back(std::move(message), std::move(call));
    }
    if (requests.empty()) {
      // A batch of nothing but notifications and responses gets no line at all, not an empty
      // array.
      if (!refused.empty()) SendText(jsonrpc::EncodeBatch(refused));
      return;
    }
    // The closure takes over the requests and refusals, so the ids and a copy of the refusals are
    // kept for the case that no thread starts.
    std::vector<json::Value> ids;
    for (const auto& request : requests) ids.push_back(request.first.ID);
    std::vector<jsonrpc::Message> unstarted = refused;
    const Status started =
        calls_.TrySpawn([this, requests = std::move(requests), answers = std::move(refused)]() mutable {
          // The requests run one after another on this thread and share one array, with the
          // refusals of invalid elements ahead of the other answers.
          for (const auto& [message, call] : requests) {
            if (std::optional<jsonrpc::Message> answer = Answer(message, *call))
              answers.push_back(std::move(*answer));
          }
          if (!answers.empty()) SendText(jsonrpc::EncodeBatch(answers));
        });
    if (started) return;
    for (const json::Value& id : ids) {
      in_flight_.Finish(id);
      unstarted.push_back(jsonrpc::NoThread(id, started.error()));
    }
    SendText(jsonrpc::EncodeBatch(unstarted));
  }

  void Notified(const jsonrpc::Message& notification) {
    // Other notifications call for nothing; the session counts as initialized from the initialize
    // request on.
    if (notification.Method == kCancelled) in_flight_.Cancel(notification.Params["requestId"]);
  }

  CancelScope serving_;
  const Server& server_;
  os::File& out_;
  std::mutex writing_;
  // Empty until an initialize succeeds, which Refused and ReceiveBatch take as not initialized.
  Guarded<std::string> version_;
  InFlightCalls in_flight_;
  ThreadGroup calls_;
};

}  // namespace

Status ServeLines(const Context& ctx, const Server& server, os::File& in, os::File& out) {
  LineSession session(ctx, server, out);
  os::LineReader lines(in, kMaxLine);
  while (true) {
    auto line = lines.Next();
    if (!line) {
      // An overlong line costs only that message: it is refused from what its start shows, or
      // passed over if it is a response, and reading goes on. Any other error ends the session.
      if (line.error().Is(os::kErrLineTooLong)) {
        bool response = false;
        const jsonrpc::Message refusal = jsonrpc::TooLong(lines.LongLineStart(), kMaxLine, &response);
        if (!response) session.Send(refusal);
        continue;
      }
      session.End();
      return line.error();
    }
    // An empty optional is the end of the input; a blank line is a value and is skipped below.
    if (!*line) break;
    if (Trim(**line).empty()) continue;
    session.Receive(**line);
  }
  session.End();
  return {};
}

}  // namespace qv::mcp
