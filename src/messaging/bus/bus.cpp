/*
 * Stores messages between tasks and the operator in task_messages and reads them back as an inbox
 * or a thread. A send runs through checks, redaction, the lookup of both task ids and the insert;
 * events and the operator notice come only after the insert, so a failed send causes neither. From
 * the redaction on, only the redacted texts are used. Reads share one column list and one row
 * reader, which logs a failure and gives back what it has so far.
 */
#include "messaging/bus/bus.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/collections.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/events/events.h"
#include "vault/secret_scan.h"

namespace qv::bus {
namespace {

constexpr size_t kEventSubjectLength = 80;

// Row::Columns reads by position, so both lists must keep the same order: payload stands before
// read_at in each.
constexpr std::string_view kMessageColumns =
    "id, from_task_id, from_task_key, to_task_id, to_task_key, kind, subject, body, payload, read_at, "
    "created_at";

// A message row as it comes from the table; the payload may be any JSON, or none.
struct Row {
  Message Value;
  // Kept apart from Message::Payload, which holds only an object. A stored array is read without
  // error and leaves the message with an empty payload.
  json::Value Payload;

  static void Columns(auto& self, auto&& read) {
    Message& m = self.Value;
    read(m.ID, m.FromTaskID, m.FromTaskKey, m.ToTaskID, m.ToTaskKey, m.Kind, m.Subject, m.Body, self.Payload,
         m.ReadAt, m.CreatedAt);
  }
};

std::string KindList() {
  std::vector<std::string> quoted;
  for (const std::string_view kind : kKinds) quoted.push_back(fmt::format("'{}'", kind));
  return Join(quoted, ", ");
}

// The texts of a message with the secrets hidden, and the names of the rules that hid something.
struct Redacted {
  std::string Body;
  std::string Subject;
  json::Object Payload;
  std::vector<std::string> Rules;
};

Redacted RedactMessage(const Outgoing& message) {
  Redacted out;
  vault::RedactedSecrets body = vault::RedactSecrets(message.Body);
  out.Body = std::move(body.Text);
  AppendAll(out.Rules, body.Hits);
  if (!message.Subject.empty()) {
    vault::RedactedSecrets subject = vault::RedactSecrets(message.Subject);
    out.Subject = std::move(subject.Text);
    AppendAll(out.Rules, subject.Hits);
  }
  out.Payload = message.Payload;
  if (!out.Payload.empty()) {
    // Written without HTML escapes, so that a secret holding "&", "<" or ">" reads as it was registered.
    const std::string text = json::Encode(out.Payload, {.EscapeHTML = false});
    vault::RedactedSecrets payload = vault::RedactSecrets(text);
    // Without a hit the sender's payload stays as it is. With one, the changed text is parsed
    // again; should the placeholders have broken the JSON, an empty object is stored rather than
    // the unredacted payload.
    if (!payload.Hits.empty()) {
      Result<json::Value> back = json::Parse(payload.Text);
      const json::Object* object = back ? back->AsObject() : nullptr;
      out.Payload = object != nullptr ? *object : json::Object();
      AppendAll(out.Rules, payload.Hits);
    }
  }
  out.Rules = SortedUnique(std::move(out.Rules));
  // The marker goes in even when only the body or the subject held a secret, so a reader of the
  // row can see that something was replaced.
  if (!out.Rules.empty()) out.Payload.Set("_redacted", out.Rules);
  return out;
}

// The body is cut after redaction, not before: a cut through the middle of a secret would leave a
// piece that no longer matches.
std::string EventSubject(const Redacted& texts) {
  if (!texts.Subject.empty()) return texts.Subject;
  return Cap(texts.Body, kEventSubjectLength);
}

}  // namespace

// The "+" in the pattern ties the match to a fraction that is zero throughout:
// "09:05:00.000000+00:00" becomes "09:05:00+00:00", while ".250000+" stays.
std::string MessageTime(Time time) { return ReplaceFirst(FormatISOMicro(time), ".000000+", "+"); }

Result<Sent> Bus::SendMessage(const Context& ctx, Outgoing message) const {
  // The kind is checked first, so a message with both a bad kind and a blank body is refused for
  // its kind.
  if (!Contains(kKinds, std::string_view(message.Kind))) {
    return Errorf("invalid kind '{}'; expected one of {{{}}}", message.Kind, KindList());
  }
  if (IsBlank(message.Body)) return Error("body cannot be empty");
  // Must precede the lookup and the insert: ReadInbox compares the stored key, and a row kept
  // under "user" would not show in the operator's inbox.
  if (message.To == kUser) message.To = kOperator;
  if (Pool == nullptr) return Error("database not configured");

  const Redacted texts = RedactMessage(message);
  const std::optional<int64_t> from_id =
      message.From.empty() ? std::nullopt : ResolveTaskID(ctx, message.From);
  // An unknown key is no error. The id stays null, and the message waits for a task that takes the
  // key later.
  const std::optional<int64_t> to_id =
      message.To == kOperator ? std::nullopt : ResolveTaskID(ctx, message.To);

  const auto [id, created_at] = TRY(Pool->QueryOne<std::pair<int64_t, Time>>(
      ctx,
      "INSERT INTO task_messages (from_task_id, from_task_key, to_task_id, to_task_key, kind, subject, body, "
      "payload) VALUES ($1, $2, $3, $4, $5, $6, $7, $8::jsonb) RETURNING id, created_at",
      from_id, NilIfEmpty(message.From), to_id, message.To, message.Kind, NilIfEmpty(texts.Subject),
      texts.Body, texts.Payload));

  if (!texts.Rules.empty()) {
    Log.Warn("Redacted secrets from message",
             {{"count", texts.Rules.size()}, {"message", id}, {"rules", Join(texts.Rules, ",")}});
    if (from_id) {
      events::EmitOn(ctx, Pool, Log, from_id, 0, "message_redacted",
                     {{"message_id", id}, {"to", message.To}, {"rules", texts.Rules}});
    }
  }
  const json::Object notice{{"message_id", id},
                            {"from", NilIfEmpty(message.From)},
                            {"to", message.To},
                            {"kind", message.Kind},
                            {"subject", EventSubject(texts)}};
  if (from_id) events::EmitOn(ctx, Pool, Log, from_id, 0, "message_sent", notice);
  if (to_id) events::EmitOn(ctx, Pool, Log, to_id, 0, "message_received", notice);

  if (message.To == kOperator) {
    Notify.OperatorMessage(ctx, {.FromTaskKey = Or(message.From, "unknown"),
                                 .Subject = texts.Subject,
                                 .Body = texts.Body,
                                 .Kind = message.Kind});
  }
  return Sent{.ID = id,
              .FromTaskKey = message.From,
              .ToTaskKey = message.To,
              .Kind = message.Kind,
              .Subject = texts.Subject,
              .Body = texts.Body,
              .CreatedAt = created_at};
}

namespace {

// Callers get an empty list both for no rows and for a failed query; only the log tells them
// apart. A row that cannot be read ends the loop, and the rows before it are kept.
std::vector<Message> ReadMessages(const Result<db::Rows>& rows, const logging::Logger& log) {
  std::vector<Message> messages;
  if (!rows) {
    log.Error("task_messages query failed", {{"err", rows.error()}});
    return messages;
  }
  for (int index = 0; index < rows->Size(); ++index) {
    Result<Row> row = rows->Read<Row>(index);
    if (!row) {
      log.Error("task_messages scan failed", {{"err", row.error()}});
      break;
    }
    if (const json::Object* payload = row->Payload.AsObject()) row->Value.Payload = *payload;
    messages.push_back(std::move(row->Value));
  }
  return messages;
}

}  // namespace

std::vector<Message> Bus::ReadInbox(const Context& ctx, std::string_view key, InboxQuery query) const {
  if (Pool == nullptr) return {};
  const std::optional<int64_t> task_id = ResolveTaskID(ctx, key);
  db::Params params;
  std::string sql =
      fmt::format("SELECT {} FROM task_messages WHERE to_task_key = {}", kMessageColumns, params.Add(key));
  // Several tasks may have had the same key. Messages bound to an older one are left out, while
  // those stored before a task had the key are taken in. With no task, the key alone decides.
  if (task_id) sql += fmt::format(" AND (to_task_id = {} OR to_task_id IS NULL)", params.Add(*task_id));
  if (!query.IncludeRead) sql += " AND read_at IS NULL";
  // Ascending ids with a limit give the oldest messages, so a long backlog is worked off from its
  // start.
  sql += " ORDER BY id LIMIT " + params.Add(query.Limit);
  std::vector<Message> messages = ReadMessages(Pool->QueryRows(ctx, sql, params), Log);
  if (!query.MarkRead || messages.empty()) return messages;

  std::vector<int64_t> unread;
  for (const Message& message : messages) {
    // With IncludeRead the list may hold messages read before; leaving them out keeps their first
    // read time.
    if (!message.ReadAt) unread.push_back(message.ID);
  }
  if (unread.empty()) return messages;
  const Result<int64_t> marked =
      Pool->Exec(ctx, "UPDATE task_messages SET read_at = NOW() WHERE id = ANY($1)", unread);
  // A failed update does not fail the read: the messages are still returned, and as they remain
  // unread they come again next time.
  if (!marked) Log.Error("inbox ack failed", {{"err", marked.error()}});
  if (task_id) {
    events::EmitOn(ctx, Pool, Log, task_id, 0, "message_received",
                   {{"count", unread.size()}, {"message_ids", unread}, {"ack", true}});
  }
  return messages;
}

// The descending order makes the limit pick the newest rows; the reversal then puts the oldest of
// them first. Only the key is compared, so tasks that share a key share a thread.
std::vector<Message> Bus::Thread(const Context& ctx, std::string_view key, int64_t limit) const {
  if (Pool == nullptr) return {};
  std::vector<Message> messages = ReadMessages(
      Pool->QueryRows(ctx,
                      fmt::format("SELECT {} FROM task_messages WHERE from_task_key = $1 OR to_task_key = $1 "
                                  "ORDER BY id DESC LIMIT $2",
                                  kMessageColumns),
                      key, limit),
      Log);
  std::reverse(messages.begin(), messages.end());
  return messages;
}

std::vector<LiveSession> Bus::ListSessions(const Context& ctx, int64_t limit) const {
  if (Pool == nullptr) return {};
  // The LEFT JOIN keeps tasks without a repository. A smaller priority number comes first, and
  // among equals the task updated last.
  const Result<db::Rows> rows = Pool->QueryRows(ctx, R"(
      SELECT t.task_key, t.title, t.status, t.priority, r.name, t.agent_vendor, t.claude_model, t.updated_at
      FROM tasks t LEFT JOIN repos r ON r.id = t.repo_id
      WHERE t.status IN ('pending', 'queued', 'running', 'verifying', 'blocked')
      ORDER BY t.priority ASC, t.updated_at DESC LIMIT $1)",
                                                limit);
  std::vector<LiveSession> sessions;
  if (!rows) {
    Log.Error("list_sessions failed", {{"err", rows.error()}});
    return sessions;
  }
  for (int index = 0; index < rows->Size(); ++index) {
    Result<LiveSession> session = rows->Read<LiveSession>(index);
    if (!session) {
      Log.Error("list_sessions scan failed", {{"err", session.error()}});
      break;
    }
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

std::optional<int64_t> Bus::ResolveTaskID(const Context& ctx, std::string_view key) const {
  if (Pool == nullptr) return std::nullopt;
  Result<std::optional<int64_t>> id = Pool->QueryOptional<int64_t>(
      ctx, "SELECT id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1", key);
  // The outer Result tells of a failed query, the inner optional of a missing row; both end as no
  // id.
  return id ? *id : std::nullopt;
}

}  // namespace qv::bus
