/*
 * Builds the comma-separated lists of allowed and refused tools, and turns the tool results inside
 * a message line into flat JSON events. Both lists start from a literal of plain tool names, to
 * which AppendTools adds the prefixed agent tools. ToolResultEvents walks the content blocks and
 * uses FlattenToolResult to reduce each result's content to one string.
 */
#include <string>
#include <string_view>
#include <vector>

#include "assistant/agent/agent.h"
#include "base/text.h"

namespace qv::agent {
namespace {

constexpr std::string_view kReadTools[] = {
    "wake_digest",       "task_scope",
    "task_status",       "task_list",
    "task_output",       "task_options",
    "task_diff",         "log_tail",
    "analytics_summary", "repo_list",
    "template_list",     "schedule_list",
    "mcp_server_list",   "memory_search",
    "code_search",       "doc_search",
    "corpus_search_all", "corpus_stats",
    "repo_map",          "skill_list",
    "skill_read",        "backlog_read",
    "session_search",    "setup_scan",
    "vault_status",      "workflow_template_list",
};

constexpr std::string_view kProposalTools[] = {
    "propose_action",
    "skill_propose",
    "task_create",
    "task_run",
    "task_retry",
    "task_continue",
    "task_cancel",
    "memory_save",
    "memory_feedback",
    "idea_create",
    "template_create",
    "mcp_server_add",
    "workflow_template_create",
    "workflow_start",
};

constexpr std::string_view kRefusedTool = "corpus_ingest";

void AppendTools(std::string& text, std::span<const std::string_view> names) {
  for (const std::string_view name : names) {
    // The check for a trailing comma lets a list start from a literal that ends in one:
    // "WebFetch," plus wake_digest gives "WebFetch,mcp__agent__wake_digest", with no empty entry
    // between them.
    if (!text.empty() && text.back() != ',') text += ',';
    text += "mcp__agent__";
    text += name;
  }
}

}  // namespace

std::pair<std::string, std::string> AssistantToolLists() {
  std::string allowed = "Read,Glob,Grep,WebFetch,";
  AppendTools(allowed, kReadTools);
  AppendTools(allowed, kProposalTools);
  std::string refused = "Bash,Write,Edit,MultiEdit,NotebookEdit,Task,KillShell,BashOutput,";
  AppendTools(refused, std::span(&kRefusedTool, 1));
  return {allowed, refused};
}

// A string passes unchanged, an array becomes its non-empty "text" values joined by newlines, and
// anything else gives "". Objects with the texts "a", "" and "b" give two lines, "a" and "b".
std::string FlattenToolResult(const json::Value& content) {
  if (content.IsString()) return content.String();
  if (!content.IsArray()) return "";
  std::vector<std::string> texts;
  for (const json::Value& item : content.Items()) {
    if (const std::optional<std::string> text = item["text"].AsString();
        item.IsObject() && text && !text->empty()) {
      texts.push_back(*text);
    }
  }
  return Join(texts, "\n");
}

std::vector<json::Object> ToolResultEvents(const json::Value& line) {
  std::vector<json::Object> events;
  for (const json::Value& block : line["message"]["content"].Items()) {
    if (!block.IsObject() || block["type"].String() != "tool_result") continue;
    json::Object event{{"type", "tool_result"}};
    if (const std::string& id = block["tool_use_id"].String(); !id.empty()) event.Set("id", id);
    event.Set("content", FlattenToolResult(block["content"]));
    // The key is set only for true, so a missing or false flag leaves it out of the event.
    if (block["is_error"].AsBool() == true) event.Set("is_error", true);
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace qv::agent
