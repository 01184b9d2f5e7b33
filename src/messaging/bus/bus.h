#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "messaging/notify/dispatcher.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// Messages between tasks, and between tasks and the operator, kept in task_messages. Every insert is
// announced on the database channel "task_messages"; what is addressed to the operator also goes out through
// the notification channels.
//
//   bus::Bus bus{.Pool = &pool, .Log = log, .Notify = dispatcher};
//   auto sent = TRY(bus.SendMessage(ctx, {.From = "AB-1", .To = "user", .Body = "done"}));
namespace qv::bus {

// The key that stands for the operator. "user" is taken for it when sending.
inline constexpr std::string_view kOperator = "operator";
inline constexpr std::string_view kUser = "user";
// The key under which the workflow engine posts its gate notes.
inline constexpr std::string_view kHarness = "harness";

// The message kinds, sorted.
inline constexpr std::string_view kKinds[] = {"handoff", "note", "request", "response"};

// The time form of every answer of the bus: "2026-03-01T09:05:00.250000+00:00", without the fraction
// when it is zero.
std::string MessageTime(Time time);

// One stored message as it is answered.
struct Message {
  int64_t ID = 0;
  std::optional<int64_t> FromTaskID;
  std::optional<std::string> FromTaskKey;
  std::optional<int64_t> ToTaskID;
  std::string ToTaskKey;
  std::string Kind;
  std::optional<std::string> Subject;
  std::string Body;
  json::Object Payload;
  std::optional<Time> ReadAt;
  Time CreatedAt;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("from_task_id", self.FromTaskID);
    field("from_task_key", self.FromTaskKey);
    field("to_task_id", self.ToTaskID);
    field("to_task_key", self.ToTaskKey);
    field("kind", self.Kind);
    field("subject", self.Subject);
    field("body", self.Body);
    field("payload", self.Payload);
    field("read_at", self.ReadAt ? std::optional<std::string>(MessageTime(*self.ReadAt)) : std::nullopt);
    field("created_at", MessageTime(self.CreatedAt));
  }
};

// One task that is still under way.
struct LiveSession {
  std::string TaskKey;
  std::string Title;
  std::string Status;
  int64_t Priority = 0;
  std::optional<std::string> RepoName;
  std::optional<std::string> Vendor;
  std::optional<std::string> Model;
  std::optional<Time> UpdatedAt;

  static void Fields(auto& self, auto&& field) {
    field("task_key", self.TaskKey);
    field("title", self.Title);
    field("status", self.Status);
    field("priority", self.Priority);
    field("repo_name", self.RepoName);
    field("vendor", self.Vendor);
    field("model", self.Model);
    field("updated_at",
          self.UpdatedAt ? std::optional<std::string>(MessageTime(*self.UpdatedAt)) : std::nullopt);
  }
};

struct Outgoing {
  std::string From;  // A task key, "operator", or empty for a sender that has no key.
  std::string To;
  std::string Body;
  std::string Subject;
  std::string Kind = "note";
  json::Object Payload;
};

// What a send answers: the stored message, with its texts as they were stored.
struct Sent {
  int64_t ID = 0;
  std::string FromTaskKey;
  std::string ToTaskKey;
  std::string Kind;
  std::string Subject;
  std::string Body;
  Time CreatedAt;

  static void Fields(auto& self, auto&& field) {
    field("id", self.ID);
    field("from_task_key", self.FromTaskKey, json::kNullIfEmpty);
    field("to_task_key", self.ToTaskKey);
    field("kind", self.Kind);
    field("subject", self.Subject, json::kNullIfEmpty);
    field("body", self.Body);
    field("created_at", MessageTime(self.CreatedAt));
  }
};

struct InboxQuery {
  bool MarkRead = true;
  bool IncludeRead = false;
  int64_t Limit = 20;
};

// Holds no state of its own: build one where it is needed. Any thread may use it.
struct Bus {
  db::Pool* Pool = nullptr;
  logging::Logger Log;
  notify::Dispatcher Notify;  // Without channels nobody is told.

  // Stores a message after hiding the secrets in its texts and its payload. An invalid kind, a blank
  // body and any database error fail the send, and then nothing is stored, recorded or sent.
  Result<Sent> SendMessage(const Context& ctx, Outgoing message) const;

  // The messages to `key`, oldest first; also those that wait for a task with that key. Marking them read
  // leaves the answer showing them as they were. A failed read gives what was read before it.
  std::vector<Message> ReadInbox(const Context& ctx, std::string_view key, InboxQuery query = {}) const;

  // The newest `limit` messages from or to `key`, oldest first.
  std::vector<Message> Thread(const Context& ctx, std::string_view key, int64_t limit) const;

  // Tasks that are pending, queued, running, verifying or blocked, most urgent first.
  std::vector<LiveSession> ListSessions(const Context& ctx, int64_t limit) const;

  // The newest task that holds `key`, if any. A failed query counts as none.
  std::optional<int64_t> ResolveTaskID(const Context& ctx, std::string_view key) const;
};

}  // namespace qv::bus
