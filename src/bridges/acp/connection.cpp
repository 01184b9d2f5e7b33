/*
 * Carries JSON-RPC both ways over one input and one output. Serve reads on the calling thread and
 * routes each message: replies wake the waiting Request, notifications run in place, and requests
 * get threads that send their own replies. The mutex writing_ keeps output lines whole, while
 * mutex_ guards pending_, next_id_ and closed_.
 */
#include "bridges/acp/connection.h"

#include <utility>

#include "base/text.h"
#include "os/line_reader.h"

namespace qv::bridges::acp {
namespace {

constexpr size_t kMaxLine = size_t{64} << 20;

}  // namespace

Error Refusal(int64_t code, std::string message, json::Value data) {
  // Copied because the message is needed twice: as the error's text and in the detail that Serve
  // looks for to build the reply.
  std::string text = message;
  return Error(std::move(text))
      .WithDetail(RequestError{.Code = code, .Message = std::move(message), .Data = std::move(data)});
}

// Request threads use this object's members, so they must finish before those are destroyed.
Connection::~Connection() { requests_.Join(); }

Status Connection::Send(const jsonrpc::Message& message) {
  const std::string line = jsonrpc::Encode(message) + "\n";
  // One write under the lock keeps lines from different threads from mixing.
  std::lock_guard lock(writing_);
  return out_.Write(line);
}

void Connection::Answer(const jsonrpc::Message& response) {
  const auto id = response.ID.AsInt();
  if (!id) return;
  std::lock_guard lock(mutex_);
  auto found = pending_.find(*id);
  // The entry is gone once its Request has given up, so a late reply is dropped here.
  if (found == pending_.end()) return;
  found->second.Done = true;
  found->second.Answer = response;
  // Waiters share one condition variable and each checks its own entry, so all must be woken.
  changed_.notify_all();
}

Status Connection::Serve(const Context& ctx, os::File& in, Handler handle, Notifier notify) {
  CancelScope serving = ctx.WithCancel();
  os::LineReader lines(in, kMaxLine);
  Status ended;
  uint64_t arrival = 0;
  while (!serving.Done()) {
    auto line = lines.Next();
    if (!line) {
      if (line.error().Is(os::kErrLineTooLong)) {
        bool response = false;
        const jsonrpc::Message refusal = jsonrpc::TooLong(lines.LongLineStart(), kMaxLine, &response);
        // The editor's answer to a request of ours fails that request here instead.
        if (response) {
          Answer(refusal);
        } else {
          Send(refusal).Ignore();
        }
        continue;
      }
      ended = line.error();
      break;
    }
    // No line and no error means the input has ended, and `ended` stays as it was.
    if (!*line) break;
    if (IsBlank(**line)) continue;
    auto messages = jsonrpc::Decode(**line);
    if (!messages) {
      Send(jsonrpc::Refusal(messages.error())).Ignore();
      continue;
    }
    for (jsonrpc::Message& message : *messages) {
      // Counts each message of a batch, replies and invalid ones included: a request, a reply and
      // a notification on one line get 1, 2 and 3.
      ++arrival;
      if (message.Invalid) {
        Send(message).Ignore();
      } else if (message.IsResponse()) {
        Answer(message);
      } else if (!message.IsRequest()) {
        // Runs on the reading thread, which keeps the order. A notifier must not wait on Request,
        // since the reply could not be read meanwhile.
        notify(message.Method, message.Params, arrival);
      } else {
        // Copied before the message is moved into the task, for the refusal sent when no thread
        // starts.
        const json::Value id = message.ID;
        // Capturing `handle` by reference relies on the Join below, which ends the tasks before
        // Serve returns.
        const Status started = requests_.TrySpawn([this, &handle, serving_ctx = Context(serving), arrival,
                                                   message = std::move(message)] {
          // Stands as the reply if the handler ends without giving a result.
          Result<json::Value> result = Error("no answer");
          logging::RunGuarded(log_, "acp request",
                              [&] { result = handle(serving_ctx, message.Method, message.Params, arrival); });
          if (result) {
            Send(jsonrpc::Success(message.ID, result->IsNull() ? json::Value(json::Object{}) : *result))
                .Ignore();
            return;
          }
          jsonrpc::Message failure =
              jsonrpc::Failure(message.ID, jsonrpc::kInternalError, result.error().Message());
          if (const auto* refusal = result.error().As<RequestError>()) {
            failure = jsonrpc::Failure(message.ID, refusal->Code, refusal->Message);
            failure.Error->Data = refusal->Data;
          }
          Send(failure).Ignore();
        });
        if (!started) Send(jsonrpc::NoThread(id, started.error())).Ignore();
      }
    }
  }
  {
    // Closing comes before the Join, because a handler blocked in Request would otherwise hold it
    // up. Setting the flag under the lock keeps a waiter from missing the wake-up.
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  serving.Cancel(Error("the editor closed the connection"));
  requests_.Join();
  return ended;
}

Result<json::Value> Connection::Request(const Context& ctx, std::string_view method,
                                        const json::Value& params) {
  int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Error("the editor closed the connection");
    id = next_id_++;
    // Registered before sending, since the reply can arrive before Send returns and Answer drops
    // unknown ids.
    pending_[id];
  }
  if (Status sent = Send(jsonrpc::Request(id, method, params)); !sent) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return sent.error();
  }
  std::unique_lock lock(mutex_);
  const Status waited = ctx.Await(changed_, lock, [&] { return pending_[id].Done || closed_; });
  // The entry is removed before the outcome is examined, so a cancelled wait leaves nothing
  // behind.
  Pending answer = std::move(pending_[id]);
  pending_.erase(id);
  TRY(waited);
  // Testing Done rather than closed_ still delivers a reply that came in just before the
  // connection closed.
  if (!answer.Done) return Error("the editor closed the connection");
  if (answer.Answer.Error) return Error(answer.Answer.Error->Message);
  return std::move(answer.Answer.Result);
}

Status Connection::Notify(std::string_view method, const json::Value& params) {
  return Send(jsonrpc::Notification(method, params));
}

}  // namespace qv::bridges::acp
