/*
 * Turns one prompt into a stop reason: Run steers a live task, asks again about a waiting plan or
 * starts a new task, and Follow keeps an event stream open until the turn ends. Consume feeds each
 * event to OnTask, OnStatus or the artifact list, and OnStatus leads on to Lifecycle, PlanGate and
 * Finish, which report to the editor through Update and Say. The task's state lives in
 * session_.Work, shared with the cancel path and later turns, so it is touched under its lock, and
 * the lock is released before a call to the editor or the instance. A new task's first events are
 * read by Opening on another thread and replayed before the live stream.
 */
#include "bridges/acp/turn.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/regex.h"
#include "base/text.h"
#include "base/utf8.h"

namespace qv::bridges::acp {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr size_t kMaxPlanEntries = 30;
constexpr size_t kMaxEntryChars = 500;
// Counts failed attempts within one reconnect. Starting from a 1s backoff, the waits are 1, 2, 4,
// 8, 16 and 30 seconds, so the turn gives up after about 61 seconds plus the attempts themselves.
constexpr int kMaxUnreachable = 6;

// The length is measured with utf8::Count, not in bytes. The marker is added after the cut, so it
// comes on top of kMaxShownChars.
std::string CutShown(std::string_view text, std::string_view marker) {
  if (utf8::Count(text) <= kMaxShownChars) return std::string(text);
  return Cap(text, kMaxShownChars) + std::string(marker);
}

std::string CutEntry(std::string_view text) {
  if (utf8::Count(text) <= kMaxEntryChars) return std::string(text);
  return Cap(text, kMaxEntryChars) + std::string(kEllipsis);
}

// The result is a reference, so `status` has to outlive it.
const json::Value& StatusMessage(const json::Value& status) { return status["message"]; }

std::string StatusText(const json::Value& event) { return event["metadata"]["quorvanteliskStatus"].String(); }

// A wait that the turn's end cuts short.
bool SleepCtx(const Context& ctx, Duration duration) { return Sleep(ctx, duration); }

// The task that an event names: that of a "task" event, by its id or else its taskId.
std::string NamedTask(const json::Value& event) {
  // A status-update gives an empty name even when it carries a taskId; a task event with an empty
  // id and taskId "t7" gives "t7".
  if (event["kind"].String() != "task") return {};
  const std::string& id = event["id"].String();
  return id.empty() ? event["taskId"].String() : id;
}

// A failed read, text that does not parse and a value that is not an object all count as naming
// nothing.
std::string NamedTask(const Result<json::Raw>& raw) {
  if (!raw) return {};
  const auto event = json::Parse(raw->Text);
  return event && event->IsObject() ? NamedTask(*event) : std::string();
}

// The stream of the task that a prompt starts, read on a thread of the bridge's until the instance names the
// task, and then handed to the turn. A turn that the editor cancels meanwhile answers at once and leaves the
// stream here: the task that it names is then cancelled on the instance, however late the name comes.
class Opening {
 public:
  struct Handover {
    // Null when Failed is set.
    std::unique_ptr<EventStream> Stream;
    // Up to the event that names the task, or to the end or failure of the stream.
    std::vector<Result<json::Raw>> Events;
    std::optional<Error> Failed;  // The stream could not be opened.
  };

  // Start passes the bridge's lifetime here, not the turn's context, so the end of the turn does
  // not by itself stop the reading.
  explicit Opening(const Context& alive) : reading_(alive.WithCancel()) {}

  // Opens and reads the stream. The task to cancel, once the turn has left it that work; empty when the
  // stream opened but ended without naming one; nothing when there is nothing to do.
  std::optional<std::string> Read(const GatewayClient& client, const json::Value& params) {
    // Filled without the lock, because opening and reading can block for long and Wait and Abandon
    // need the mutex meanwhile.
    Handover read;
    std::string named;
    if (auto opened = client.Stream(reading_, "message/stream", params); !opened) {
      read.Failed = opened.error();
    } else {
      read.Stream = std::move(*opened);
      while (named.empty()) {
        auto raw = read.Stream->Next();
        const bool last = !raw;
        named = NamedTask(raw);
        // The failed read that ends the stream is kept too, so the turn meets the end or the error
        // after the events before it. A status-update followed by task "t7" gives two entries and
        // stops there, with the rest left in the stream.
        read.Events.push_back(std::move(raw));
        if (last) break;
      }
    }
    // The mutex settles the race with Abandon: either the handover is stored first and the turn
    // gets it, or abandoned_ is set first and the work stays on this thread.
    std::unique_lock lock(mutex_);
    if (!abandoned_) {
      handover_ = std::move(read);
      changed_.notify_all();
      return std::nullopt;
    }
    // Without cancel_ the reading was merely stopped, and a stream that failed to open has no name
    // to give.
    if (!cancel_ || read.Failed) return std::nullopt;
    return named;
  }

  // The handover, or nothing when `ctx` ends first.
  std::optional<Handover> Wait(const Context& ctx) {
    std::unique_lock lock(mutex_);
    if (!ctx.Await(changed_, lock, [&] { return handover_.has_value(); })) return std::nullopt;
    // Moves the stream out, so a handover can be taken once.
    return std::exchange(handover_, std::nullopt);
  }

  // Leaves the rest to the reading thread: with `cancel` it goes on until the task is named, to cancel it,
  // and otherwise it stops. A handover that came meanwhile is the caller's after all.
  std::optional<Handover> Abandon(bool cancel) {
    std::lock_guard lock(mutex_);
    // The name can arrive between the end of Wait and this call. Read has then already returned
    // with nothing to cancel, so the caller must take the stream or the task would be left to
    // nobody.
    if (handover_) return std::exchange(handover_, std::nullopt);
    abandoned_ = true;
    cancel_ = cancel;
    // Wakes a reader that is blocked on the stream; with `cancel` it is left running because the
    // name is still wanted.
    if (!cancel) reading_.Cancel();
    return std::nullopt;
  }

  // Ends the reading of the stream, which the turn then holds.
  void Stop() const { reading_.Cancel(); }

 private:
  const CancelScope reading_;
  // Guards handover_, abandoned_ and cancel_; reading_ is used without it.
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Handover> handover_;
  bool abandoned_ = false;
  bool cancel_ = false;
};

}  // namespace

// Each call draws a new messageId. Callers add what gives the message its role: taskId to address
// a running task, contextId and metadata to start one, or an action to answer a plan.
json::Object TextMessage(std::string_view text) {
  return json::Object{{"kind", "message"},
                      {"messageId", NewID()},
                      {"role", "user"},
                      {"parts", json::Array{json::Object{{"kind", "text"}, {"text", text}}}}};
}

std::vector<PlanEntry> PlanEntries(std::string_view plan) {
  // Matches numbered and bulleted list items and captures the text without the marker or outer
  // blanks: "  2) Add tests " gives "Add tests". A blank must follow the marker, so "**Bold**" is
  // no item.
  static const Regex kItem(R"(^\s*(?:\d+[.)]|[-*+])\s+(.+?)\s*$)");
  std::string title;
  std::vector<PlanEntry> entries;
  for (std::string_view line : Split(plan, "\n")) {
    // The first line with text left after its leading # marks becomes the title: "## Fix login"
    // gives "Fix login", while a bare "##" leaves the search to the next line.
    if (title.empty()) title = std::string(Trim(TrimLeft(Trim(line), "#")));
    if (entries.size() >= kMaxPlanEntries) break;
    if (auto item = kItem.Find(line)) entries.push_back({.Content = CutEntry((*item)[1])});
  }
  // A plan without list items still yields one entry, so the result is not empty even for an empty
  // plan.
  if (entries.empty())
    entries.push_back({.Content = CutEntry(title.empty() ? "Review the plan on Quorvantelisk" : title)});
  return entries;
}

// The typed errors are tried first because each has its own wording; 401, 403 and 429 are picked
// out before the general HTTP answer.
std::string Describe(const Error& error, std::string_view token) {
  if (const auto* status = error.As<HttpStatusError>()) {
    if (status->Status == 401 || status->Status == 403) {
      return "The ACP token was rejected; run `quorvantelisk-acp --setup` again.";
    }
    if (status->Status == 429) {
      return "Quorvantelisk refused the request: " +
             (status->Message.empty() ? "too many requests." : status->Message);
    }
    return "Quorvantelisk answered " + error.Message();
  }
  if (const auto* rpc = error.As<RpcError>()) return rpc->Message;
  if (const auto* unreachable = error.As<Unreachable>())
    return "Quorvantelisk is unreachable at " + unreachable->Host + ".";
  // The remaining errors can hold any text, so the token is taken out here.
  return Redact(error.Message(), token);
}

// The bridge and the session are held by reference and must outlive the turn.
Turn::Turn(Bridge& bridge, Session& session, uint64_t number, std::shared_ptr<Editor> editor,
           GatewayClient client, Context ctx)
    : bridge_(bridge),
      session_(session),
      number_(number),
      editor_(std::move(editor)),
      client_(std::move(client)),
      ctx_(std::move(ctx)) {}

// Takes the session's lock itself; its callers here hold no lock when they call it.
std::string Turn::TaskName() {
  std::string key = session_.Work.Lock()->Key;
  return key.empty() ? "(no key)" : key;
}

// Does nothing without an editor. A failed send is logged and not returned, so the task is still
// followed; once the context has ended, failures are expected and not logged.
void Turn::Update(json::Object update) {
  if (!editor_) return;
  const json::Value notification = json::Object{{"sessionId", session_.ID}, {"update", std::move(update)}};
  if (Status sent = editor_->SessionUpdate(ctx_, notification); !sent && !ctx_.Done()) {
    bridge_.Log().Warn("session/update failed", {{"error", Redact(sent.error().Message(), client_.Token())}});
  }
}

// The text goes out as a chunk of one running message, which is why some callers begin with blank
// lines to set it apart from what came before.
void Turn::Say(std::string_view text) {
  Update(json::Object{{"sessionUpdate", "agent_message_chunk"},
                      {"content", json::Object{{"type", "text"}, {"text", Redact(text, client_.Token())}}}});
}

Result<json::Value> Turn::Ask(const json::Value& request) {
  // An error here makes PlanGate end the turn without sending a decision.
  if (!editor_) return Error("no editor connected");
  return editor_->RequestPermission(ctx_, request);
}

json::Object Turn::RepoMeta() const {
  json::Object meta{{"taskType", "coding"}, {"source", "acp"}};
  if (!session_.Remote.empty()) meta.Set("repoRemote", session_.Remote);
  // Backslashes become slashes, so "C:\src\app" is sent as "C:/src/app". An empty remote or folder
  // is left out, not sent as an empty string.
  if (!session_.Toplevel.empty()) meta.Set("repoPath", ReplaceAll(session_.Toplevel, "\\", "/"));
  return meta;
}

Result<std::string> Turn::Run(std::string_view prompt) {
  // Works on a copy, so the lock is not held across the calls to the instance.
  Session::Task snapshot = session_.Work.Copy();
  if (snapshot.Live()) {
    // With a plan pending the prompt's text is not sent. The turn subscribes again, and when the
    // plan's status comes round PlanGate asks anew, since last_plan_ starts empty in each Turn.
    if (!snapshot.PlanPending) {
      if (IsBlank(prompt)) {
        Say("Send a text prompt to steer the running task.");
        return std::string("end_turn");
      }
      json::Object message = TextMessage(prompt);
      message.Set("taskId", snapshot.ID);
      // Sent before subscribing; if it fails, the turn ends with that error and follows nothing.
      TRY(client_.Call(ctx_, "message/send", json::Object{{"message", std::move(message)}}));
    }
    return Follow(TRY(client_.Stream(ctx_, "tasks/subscribe", json::Object{{"id", snapshot.ID}})));
  }
  if (IsBlank(prompt)) {
    Say("Send a text prompt to start a Quorvantelisk task.");
    return std::string("end_turn");
  }
  std::string context_id;
  {
    // Forgets the previous task but keeps ContextID, so the new task continues in the same
    // context. The empty ID is also what lets OnTask see the new name as a change.
    auto work = session_.Work.Lock();
    work->ID.clear();
    work->Key.clear();
    work->State.clear();
    work->PlanPending = false;
    work->ShownInput.clear();
    work->Tools.clear();
    context_id = work->ContextID;
  }
  json::Object message = TextMessage(prompt);
  message.Set("metadata", RepoMeta());
  if (!context_id.empty() && context_id != "no-repo") message.Set("contextId", context_id);
  // Marks the task as this turn's own: OnTask then announces it, and a cancelled turn still looks
  // for its name. It must be set before any event is read.
  created_ = true;
  // A prompt cancelled this early creates no task at all.
  if (ctx_.Done()) return std::string("cancelled");
  return Start(std::move(message));
}

// The instance may make the task before it names it, and a cancel reaches the task only by its name, so the
// stream that names it is read apart from the turn until it has.
Result<std::string> Turn::Start(json::Object message) {
  // Shared, because the reading thread may go on after a cancelled turn has returned.
  auto opening = std::make_shared<Opening>(bridge_.Lifetime());
  const json::Value params = json::Object{{"message", std::move(message)}};
  TRY(bridge_
          .Background([opening, client = client_, params, &bridge = bridge_,
                       &session = session_](const Context& alive) {
            // Nothing means no work is left, an empty string means the stream ended without a
            // name, and any other value is the task to cancel. The client and the parameters are
            // copies and the turn itself is not captured, as it may be gone by now.
            const std::optional<std::string> cancel = opening->Read(client, params);
            if (!cancel) return;
            if (cancel->empty()) {
              bridge.Log().Warn(
                  "the instance never named the task of a cancelled prompt; it may run on there");
              return;
            }
            bridge.CancelOnInstance(alive, session, *cancel);
          })
          .Wrap("the task could not be started"));
  std::optional<Opening::Handover> handover = opening->Wait(ctx_);
  if (!handover) {
    // True when the editor cancelled this very prompt. If the context ended without that mark, the
    // reader is told to stop instead of waiting for a name to cancel.
    const bool stopped = StoppedUnnamed(*session_.Work.Lock());
    handover = opening->Abandon(stopped);
  }
  if (!handover) return std::string("cancelled");
  if (handover->Failed) return *handover->Failed;
  // The stream was opened under Opening's own scope, so the end of ctx_ has to be passed on to it,
  // or a blocked read would not notice the cancel. The registration must stay in scope while
  // Follow runs.
  const auto stop_reading = ctx_.OnDone([&opening] { opening->Stop(); });
  opened_.assign(std::make_move_iterator(handover->Events.begin()),
                 std::make_move_iterator(handover->Events.end()));
  return Follow(std::move(handover->Stream));
}

Result<std::string> Turn::Follow(std::unique_ptr<EventStream> stream) {
  Duration backoff = 1s;
  while (true) {
    // A stream that ends cleanly before the turn is done is subscribed to again; a stream error
    // other than the end of the stream ends the turn.
    const Instant began = ctx_.Steady();
    auto step = Consume(*stream);
    stream.reset();
    if (!step) return step.error();
    if (step->Done) return step->Stop;
    if (ctx_.Done()) return std::string("cancelled");
    const std::string task_id = session_.Work.Lock()->ID;
    // Without an ID there is nothing to subscribe to again.
    if (task_id.empty()) return Error("Quorvantelisk closed the stream before the task was created");
    // A stream that lasted over a minute resets the wait. Shorter ones keep the grown backoff, so
    // an instance that closes each stream at once is asked less and less often.
    if (ctx_.Since(began) > 60s) backoff = 1s;
    for (int unreachable = 0;;) {
      if (!SleepCtx(ctx_, backoff)) return std::string("cancelled");
      backoff = std::min<Duration>(backoff * 2, 30s);
      auto next = client_.Stream(ctx_, "tasks/subscribe", json::Object{{"id", task_id}});
      if (next) {
        stream = std::move(*next);
        break;
      }
      if (ctx_.Done()) return std::string("cancelled");
      // Only an unreachable instance is worth another try; any other error ends the turn at once.
      if (!next.error().As<Unreachable>() || ++unreachable >= kMaxUnreachable) return next.error();
    }
  }
}

Result<json::Raw> Turn::Next(EventStream& stream) {
  // The events read before the handover go first, which keeps the stream's order. If the stream
  // ended during that phase, its end is the last of them.
  if (opened_.empty()) return stream.Next();
  Result<json::Raw> raw = std::move(opened_.front());
  opened_.pop_front();
  return raw;
}

// A cancelled turn still learns the name of the task that it started from what it has read, for the task is
// then to be cancelled on the instance.
Turn::Step Turn::Cancelled() {
  for (; !opened_.empty(); opened_.pop_front()) NoteName(opened_.front());
  return {.Stop = "cancelled", .Done = true};
}

void Turn::NoteName(const Result<json::Raw>& raw) {
  // A turn that merely steers or re-attaches already knows its task, so only a turn that started
  // one looks for the name.
  if (!created_ || !raw) return;
  if (auto event = json::Parse(raw->Text); event && !NamedTask(*event).empty()) OnTask(*event);
}

Result<Turn::Step> Turn::Consume(EventStream& stream) {
  while (true) {
    if (ctx_.Done()) return Cancelled();
    auto raw = Next(stream);
    // Checked again because the read can block while the cancel arrives. The event in hand has
    // already left opened_, so Cancelled would miss a name in it unless it is noted here.
    if (ctx_.Done()) {
      NoteName(raw);
      return Cancelled();
    }
    if (!raw) {
      // A step that is not done tells Follow to reconnect.
      if (raw.error().Is(kErrEndOfStream)) return Step{};
      return raw.error();
    }
    auto event = json::Parse(raw->Text);
    if (!event || !event->IsObject()) continue;
    const std::string kind = (*event)["kind"].String();
    Step step;
    if (kind == "task") {
      OnTask(*event);
      // Passed as not final, so a task event can end the turn through input-required but does not
      // reach Finish; that takes a status-update with `final` set.
      step = OnStatus((*event)["status"], StatusText(*event), false);
    } else if (kind == "status-update") {
      step = OnStatus((*event)["status"], StatusText(*event), (*event)["final"].Bool());
    } else if (kind == "artifact-update") {
      // Kept until Finish, which presents them once the outcome is known.
      if ((*event)["artifact"].IsObject()) artifacts_.push_back((*event)["artifact"]);
    }
    if (step.Done) return step;
  }
}

void Turn::OnTask(const json::Value& event) {
  const std::string id = NamedTask(event);
  if (id.empty()) return;
  bool changed = false;
  {
    auto work = session_.Work.Lock();
    // Compared before the ID is overwritten. The same task named again after a reconnect is no
    // change, so the start is announced once.
    changed = work->ID != id;
    work->ID = id;
    if (const std::string& context = event["contextId"].String(); !context.empty()) work->ContextID = context;
    if (const std::string& key = event["metadata"]["taskKey"].String(); !key.empty()) work->Key = key;
    // Under the lock that the cancel takes, so that either the cancel finds the task or the turn finds the
    // cancel.
    if (created_ && changed && StoppedUnnamed(*work)) {
      // Clearing the mark makes this happen once. The return skips the announcement, as the user
      // has already cancelled.
      work->StoppedUnnamed = 0;
      work->Cancelling = id;
      named_after_cancel_ = id;
      return;
    }
  }
  if (changed && created_ && !ctx_.Done())
    Say(fmt::format("Task {} started on Quorvantelisk.\n\n", TaskName()));
}

Turn::Step Turn::OnStatus(const json::Value& status, std::string_view status_text, bool final) {
  const std::string state = status["state"].String();
  if (state.empty()) return {};
  {
    auto work = session_.Work.Lock();
    work->State = state;
    // Any other state means that the task no longer waits for approval.
    if (state != "input-required") work->PlanPending = false;
  }
  Lifecycle(state, status_text);
  if (state == "input-required") {
    const json::Value& message = StatusMessage(status);
    if (message["metadata"]["awaiting"].String() == "plan_approval") {
      return PlanGate(status, message["metadata"]["plan"].String());
    }
    const std::string message_id = message["messageId"].String();
    {
      auto work = session_.Work.Lock();
      // Lives in the session, not the turn, because a reply opens a new turn. If the stream still
      // shows question "m1" just after the user answered it, the turn follows on instead of ending
      // with the old question. A message without an id is shown each time.
      if (!message_id.empty() && message_id == work->ShownInput) return {};
      work->ShownInput = message_id;
    }
    const std::string asked = PartsText(message["parts"]);
    Say((asked.empty() ? std::string("Quorvantelisk needs input to continue this task.") : asked) +
        "\n\nReply here to steer the task.");
    // Hands control back to the user while the task waits; the next prompt can then steer it.
    return {.Stop = "end_turn", .Done = true};
  }
  if (final) return {.Stop = Finish(status), .Done = true};
  return {};
}

void Turn::Lifecycle(std::string_view state, std::string_view status_text) {
  const std::string key = session_.Work.Lock()->Key;
  // The tool ids are built from the key: "K-1" gives "K-1-queued", "K-1-working" and "K-1-verify".
  // Without a key there is nothing to tell them apart by.
  if (key.empty()) return;
  if (state == "submitted") {
    SetTool(key + "-queued", "Queued on Quorvantelisk", "in_progress");
  } else if (state == "working") {
    // Runs even if "submitted" was not seen; the step then appears as already completed.
    SetTool(key + "-queued", "Queued on Quorvantelisk", "completed");
    if (status_text == "verifying") {
      SetTool(key + "-working", "Working", "completed");
      SetTool(key + "-verify", "Verifying", "in_progress");
    } else {
      SetTool(key + "-working", "Working", "in_progress");
    }
  } else if (state == "completed") {
    CloseOpen("completed");
  } else if (state == "failed" || state == "canceled" || state == "rejected") {
    CloseOpen("failed");
  }
}

// The first sight of an id creates the tool call, a new status updates it, and an unchanged status
// sends nothing, so statuses repeated after a reconnect stay quiet.
void Turn::SetTool(const std::string& id, std::string_view title, std::string_view status) {
  bool known = false;
  {
    auto work = session_.Work.Lock();
    auto found = work->Tools.find(id);
    if (found != work->Tools.end() && found->second == status) return;
    known = found != work->Tools.end();
    work->Tools[id] = std::string(status);
  }
  if (known) {
    Update(json::Object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}});
  } else {
    Update(json::Object{{"sessionUpdate", "tool_call"},
                        {"toolCallId", id},
                        {"title", title},
                        {"kind", "execute"},
                        {"status", status}});
  }
}

void Turn::CloseOpen(std::string_view status) {
  // The ids are collected first because SetTool takes the same lock and writes to the same map.
  std::vector<std::string> open;
  {
    const auto work = session_.Work.Lock();
    for (const auto& [id, last] : work->Tools) {
      if (last == "pending" || last == "in_progress") open.push_back(id);
    }
  }
  // Gives the updates a fixed order whatever order the map has.
  std::sort(open.begin(), open.end());
  // The empty title is not sent: these ids are already in Tools, so SetTool takes its update
  // branch.
  for (const std::string& id : open) SetTool(id, "", status);
}

Turn::Step Turn::PlanGate(const json::Value& status, std::string_view plan) {
  const json::Value& message = StatusMessage(status);
  const std::string message_id = message["messageId"].String();
  // A plan already put to the user in this turn is not asked about twice; a message without an id
  // is asked about each time.
  if (!message_id.empty() && message_id == last_plan_) return {};
  last_plan_ = message_id;
  std::vector<json::Value> entries;
  for (const PlanEntry& entry : PlanEntries(plan)) entries.emplace_back(entry);
  Update(json::Object{{"sessionUpdate", "plan"}, {"entries", json::Array(entries.begin(), entries.end())}});

  const std::string key = session_.Work.Lock()->Key;
  const std::string id = key + "-plan";
  const std::string title = "Approve the plan for " + TaskName();
  std::string text(plan);
  // Falls back to the message's own text when the metadata holds no plan, so the user has
  // something to judge.
  if (IsBlank(text) && message.IsObject()) text = PartsText(message["parts"]);
  text = CutShown(text, "\n…");
  const json::Array content{
      json::Object{{"type", "content"}, {"content", json::Object{{"type", "text"}, {"text", text}}}}};
  bool known = false;
  {
    // Does not go through SetTool, which would send nothing for a status already "pending"; asking
    // again in a later turn must show the title and content anew.
    auto work = session_.Work.Lock();
    known = work->Tools.contains(id);
    work->Tools[id] = "pending";
  }
  if (known) {
    Update(json::Object{{"sessionUpdate", "tool_call_update"},
                        {"toolCallId", id},
                        {"status", "pending"},
                        {"title", title},
                        {"content", content}});
  } else {
    Update(json::Object{{"sessionUpdate", "tool_call"},
                        {"toolCallId", id},
                        {"title", title},
                        {"kind", "think"},
                        {"status", "pending"},
                        {"content", content}});
  }

  const json::Value request = json::Object{
      {"sessionId", session_.ID},
      {"toolCall", json::Object{{"toolCallId", id}, {"title", title}}},
      {"options",
       json::Array{json::Object{{"optionId", "approve"}, {"name", "Approve plan"}, {"kind", "allow_once"}},
                   json::Object{{"optionId", "reject"}, {"name", "Reject plan"}, {"kind", "reject_once"}}}}};
  // Waits for the user with no lock held, so a cancel can still reach the session.
  auto answer = Ask(request);
  // Makes the next prompt reopen the question instead of being sent as steering text. A turn whose
  // context has ended leaves the flag alone.
  const auto keep_pending = [&] {
    if (!ctx_.Done()) session_.Work.Lock()->PlanPending = true;
  };
  // A dismissed or failed question sends no decision to the instance.
  if (!answer || (*answer)["outcome"]["outcome"].String() != "selected") {
    keep_pending();
    return {.Stop = "cancelled", .Done = true};
  }
  // Any choice other than "approve" counts as a rejection, so an unexpected option id cannot
  // approve a plan.
  const std::string decision = (*answer)["outcome"]["optionId"].String() == "approve" ? "approve" : "reject";
  json::Object reply = TextMessage(decision);
  reply.Set("taskId", session_.Work.Lock()->ID);
  reply.Set("metadata", json::Object{{"action", decision}});
  if (Status sent = client_.Call(ctx_, "message/send", json::Object{{"message", std::move(reply)}}); !sent) {
    // The decision did not arrive, so the plan stays open for the next prompt. The turn ends
    // normally because the reason is told to the user here.
    keep_pending();
    Update(json::Object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "failed"}});
    Say(Describe(sent.error(), client_.Token()));
    return {.Stop = "end_turn", .Done = true};
  }
  session_.Work.Lock()->PlanPending = false;
  Update(json::Object{{"sessionUpdate", "tool_call_update"},
                      {"toolCallId", id},
                      {"status", "completed"},
                      {"title", decision == "approve" ? "Plan approved" : "Plan rejected"}});
  // Not done: Consume goes on reading to see what the task does with the decision.
  return {};
}

// With several artifacts of one name the earliest wins. The pointer goes into artifacts_ and would
// dangle after another push_back; Finish uses it when reading is over.
const json::Value* Turn::FirstArtifact(std::string_view name) const {
  for (const json::Value& artifact : artifacts_) {
    if (artifact["name"].String() == name) return &artifact;
  }
  return nullptr;
}

namespace {

std::string FirstFileURI(const json::Value* artifact) {
  // Accepts null so that it can take FirstArtifact's result directly.
  if (artifact == nullptr) return {};
  for (const json::Value& part : (*artifact)["parts"].Items()) {
    if (part["kind"].String() == "file" && !part["file"]["uri"].String().empty())
      return part["file"]["uri"].String();
  }
  return {};
}

}  // namespace

// Tells the user the outcome and gives the stop reason. A failed task also ends with "end_turn",
// since the failure is in the text, and so does a state not handled here, without any text.
std::string Turn::Finish(const json::Value& status) {
  const std::string state = status["state"].String();
  const std::string name = TaskName();
  if (state == "canceled") {
    Say(fmt::format("Task {} was cancelled.", name));
    return "cancelled";
  }
  if (state == "rejected") {
    std::string text = fmt::format("Quorvantelisk declined task {}.", name);
    if (std::string why = PartsText(StatusMessage(status)["parts"]); !why.empty())
      text += "\n\n" + CutShown(why, "\n…");
    Say(text);
    return "refusal";
  }
  if (state == "completed") {
    bool said = false;
    if (const json::Value* output = FirstArtifact("agent-output")) {
      if (std::string text = PartsText((*output)["parts"]); !text.empty()) {
        Say(CutShown(text,
                     "\n\n… (truncated; the full output is on the Quorvantelisk task page) — here, "
                     "`GET /internal/tasks/{key}/log` has it"));
        said = true;
      }
    }
    if (std::string pr = FirstFileURI(FirstArtifact("pull-request")); !pr.empty()) {
      Say("\n\nPull request: " + pr);
      said = true;
    }
    if (std::string link = FirstFileURI(FirstArtifact("patches")); !link.empty()) {
      // Copied out: the delivery asks the editor, whose answer comes after any session/cancel, which needs
      // the session's lock.
      const std::string key = session_.Work.Lock()->Key;
      DeliverPatch(*this, key, link);
      said = true;
    }
    // The plain notice appears only when there was no output, pull request or patch to present.
    if (!said) Say(fmt::format("Task {} completed on Quorvantelisk.", name));
  } else if (state == "failed") {
    std::string detail;
    // The error log is preferred, and the status message serves when the log is absent or empty.
    if (const json::Value* log = FirstArtifact("error-log")) detail = PartsText((*log)["parts"]);
    if (detail.empty()) detail = PartsText(StatusMessage(status)["parts"]);
    std::string text = fmt::format("Task {} failed on Quorvantelisk.", name);
    if (!detail.empty()) text += "\n\n" + CutShown(detail, "\n…");
    Say(text);
  }
  return "end_turn";
}

}  // namespace qv::bridges::acp
