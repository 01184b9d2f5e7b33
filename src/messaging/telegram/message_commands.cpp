/*
 * Carries messages between the operator and the tasks through the worker's HTTP routes, without
 * touching the database. Reply posts one message and confirms it with a preview; Inbox reads the
 * unread ones and lists them. Both turn a failure into reply text and shorten what they quote with
 * Preview.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "messaging/telegram/command_call.h"
#include "vault/redactor.h"

namespace qv::telegram::internal {
namespace {

constexpr size_t kPreviewLength = 60;

// Fields that are missing or null end up empty, and Inbox then shows a substitute.
struct Message {
  std::string FromTaskKey;
  std::string Kind;
  std::string Subject;
  std::string Body;

  static void Fields(auto& self, auto&& field) {
    field("from_task_key", self.FromTaskKey);
    field("kind", self.Kind);
    field("subject", self.Subject);
    field("body", self.Body);
  }
};

struct Unread {
  std::vector<Message> Messages;

  static void Fields(auto& self, auto&& field) { field("messages", self.Messages); }
};

// A secret that the cut went through would no longer be recognised.
std::string Preview(std::string_view text, std::string_view marker) {
  return CapWithMarker(vault::Redact(text).Text, kPreviewLength, marker);
}

Result<Unread> ReadInbox(const Call& call, int64_t limit) {
  // `mark_read=false` leaves the messages unread, so asking again shows them again.
  const httpx::Response answer = TRY(call.AskWorker(httpx::Get(fmt::format(
      "/internal/tasks/operator/messages/inbox?include_read=false&limit={}&mark_read=false", limit))));
  if (answer.Status != 200) return Errorf("HTTP {}", answer.Status);
  return answer.JSON<Unread>();
}

}  // namespace

std::string Reply(const Call& call) {
  // Relies on the command table, which lets this run only with a key and at least one more word.
  const std::string& key = call.Args.front();
  const std::string message = Join(call.Args.subspan(1), " ");
  const Result<httpx::Response> answer = call.AskWorker(
      httpx::PostJSON("/internal/tasks/operator/messages/send",
                      json::Object{{"to_task_key", key}, {"body", message}, {"kind", "note"}}));
  // Folds both failures into one: no answer at all, and an answer that is not JSON. When `body`
  // holds a value, `answer` does too, so its status can be read.
  const Result<json::Value> body = answer ? answer->JSON() : answer.error();
  // Only a 400 has its detail shown to the operator; other failures get the general text.
  if (body && answer->Status == 400) return FailureReply((*body)["detail"].String());
  if (!body || answer->Status != 200) {
    return FailureReply("Could not send the message: messaging is unavailable.");
  }
  return fmt::format("✉ Message sent to `{}` (#{}): _{}_", key, (*body)["message"]["id"].Int(),
                     Preview(message, "…"));
}

std::string Inbox(const Call& call) {
  // "/inbox", "/inbox many" and "/inbox 5" all ask for five. The clamp below turns 99 into 20 and
  // -3 into 1.
  const std::optional<int64_t> count = call.Args.empty() ? std::nullopt : ParseInt(call.Args.front());
  const Result<Unread> unread = ReadInbox(call, std::clamp<int64_t>(count.value_or(5), 1, 20));
  if (!unread) return FailureReply("Could not read the inbox: messaging is unavailable.");
  if (unread->Messages.empty()) return "📭 Operator inbox is empty.";

  std::string reply = fmt::format("📥 *Operator inbox* — {} unread\n", unread->Messages.size());
  for (const Message& message : unread->Messages) {
    // The body stands in for an empty subject. The cut leaves no marker here, unlike in Reply.
    reply += fmt::format("• `{}` ({}): {}\n", Or(message.FromTaskKey, "?"), Or(message.Kind, "?"),
                         Preview(Or(message.Subject, message.Body), ""));
  }
  return reply +
         "_Open /inbox in the dashboard to reply or mark read._ Here, reply with /reply TASK-KEY <message>.";
}

}  // namespace qv::telegram::internal
