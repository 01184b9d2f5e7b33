/*
 * Turns a task's waiting messages into one block of prompt text, and queues a block again when it
 * was not delivered. Both directions first resolve the key to a task id. Reading then selects
 * rows, wraps text from other sources, numbers several messages and marks the rows read; restoring
 * inserts one unread row that a later read picks up. The two share nothing but the task_messages
 * table.
 */
#include "gates/steering/steering.h"

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/db/db.h"
#include "platform/injectscan/injectscan.h"

namespace qv::steering {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUntrustedTag = "untrusted_operator_followup";
constexpr Duration kRestoreLimit = 5s;

// The newest task of the key: a key is unique only within a repository.
std::optional<int64_t> TaskID(const Context& ctx, db::Pool& pool, std::string_view task_key) {
  auto id = pool.QueryOptional<int64_t>(
      ctx, "SELECT id FROM tasks WHERE task_key = $1 ORDER BY id DESC LIMIT 1", task_key);
  // A failed query and an unknown key both give no id.
  return id ? *id : std::nullopt;
}

// Where a message came from, when it is not to be trusted as the operator's own words.
std::optional<std::string_view> UntrustedSource(std::string_view origin,
                                                const std::optional<std::string>& sender) {
  // The answer names a literal, never the caller's text, which may be a temporary.
  if (origin == "a2a") return "a2a";
  if (origin == "webhook") return "webhook";
  // Origin is tested first, so a webhook message stays "webhook" whatever its sender. A sender
  // such as "CD-2" gives "task".
  if (sender && !sender->empty() && *sender != "operator" && *sender != "harness") return "task";
  return std::nullopt;
}

std::string Render(const std::vector<std::string>& messages) {
  if (messages.size() == 1) return fmt::format("{}\n{}", kHeading, messages.front());
  std::string block(kHeading);
  for (size_t i = 0; i < messages.size(); ++i) block += fmt::format("\n{}. {}", i + 1, messages[i]);
  return block;
}

}  // namespace

std::string OperatorBlock::OperatorRequestBlock(const Context& ctx, db::Pool& pool,
                                                std::string_view task_key) {
  using Row =
      std::tuple<int64_t, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
  const std::optional<int64_t> task_id = TaskID(ctx, pool, task_key);
  // With an id, messages bound to an older task of the same key stay unread; without one, the key
  // alone decides.
  const auto rows = pool.Query<Row>(ctx,
                                    "SELECT id, body, payload->>'origin', from_task_key FROM task_messages "
                                    "WHERE to_task_key = $1 AND read_at IS NULL AND ($2::bigint IS NULL OR "
                                    "to_task_id = $2 OR to_task_id IS NULL) "
                                    "ORDER BY id LIMIT 20",
                                    task_key, task_id);
  if (!rows) return "";

  std::vector<int64_t> taken;
  std::vector<std::string> messages;
  for (const auto& [id, body, origin, sender] : *rows) {
    // Taken before the blank check, so that a blank message is marked read too and does not use up
    // one of the 20 places again.
    taken.push_back(id);
    const std::string text(Trim(body.value_or("")));
    if (text.empty()) continue;
    const auto untrusted = UntrustedSource(origin.value_or(""), sender);
    messages.push_back(untrusted ? injectscan::Enclose(kUntrustedTag, *untrusted, text) : text);
  }
  // Marks just the rows read above, so a message that arrives meanwhile waits for the next call.
  // If the update fails, the block is still returned and the same rows come again.
  if (!taken.empty()) {
    pool.Exec(ctx, "UPDATE task_messages SET read_at = NOW() WHERE id = ANY($1)", taken).Ignore();
  }
  return messages.empty() ? "" : Render(messages);
}

void OperatorBlock::RestoreOperatorBlock(const Context& ctx, db::Pool& pool, std::string_view task_key,
                                         std::string_view block) {
  if (IsBlank(block)) return;
  // The lookup and the insert share this one limit, which bounds the wait now that the caller's
  // cancellation no longer does.
  const CancelScope limited = ctx.Detached().WithTimeout(kRestoreLimit);
  const std::optional<int64_t> task_id = TaskID(limited, pool, task_key);
  if (!task_id) return;
  pool.Exec(limited,
            "INSERT INTO task_messages (to_task_id, to_task_key, kind, subject, body) "
            "VALUES ($1, $2, 'note', 'undelivered steering', $3)",
            *task_id, task_key, block)
      .Ignore();
}

}  // namespace qv::steering
