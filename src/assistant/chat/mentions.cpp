/*
 * Turns "@" references and the skills table into text for the model. ResolveMentions normalises,
 * deduplicates and limits the references, and ResolveMention picks a line builder by kind, which
 * looks the thing up in the database. The joined lines are then redacted and cut as one block.
 * SkillCatalog reads and orders the skills, and RenderSkillCatalog writes as many as its limits
 * let in. Lookups that fail end as a line of text or an empty string, so callers have no error to
 * handle.
 */
#include "assistant/chat/mentions.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "assistant/kb/kb.h"
#include "base/stable_sort.h"
#include "base/text.h"
#include "base/utf8.h"
#include "context/backlogrefs/backlogrefs.h"
#include "platform/settings/store.h"
#include "vault/redactor.h"

namespace qv::chat {
namespace {

constexpr size_t kMaxMentions = 8;
constexpr size_t kMaxRef = 200;
// Compared with a count of UTF-8 characters, while kCatalogBytes is compared with string sizes in
// bytes, where one "—" counts as three.
constexpr size_t kMaxBlock = 4096;
constexpr size_t kMaxCatalogEntries = 40;
constexpr size_t kCatalogBytes = 2048;
constexpr std::string_view kCatalogClose = "</available_skills>";

std::string Failed(std::string_view label, std::string_view reason) {
  return fmt::format("- {} ({})", label, reason);
}

// White space collapsed, then cut to `limit` characters with "…" when something was cut.
std::string Summary(std::string_view text, size_t limit) {
  return CapWithMarker(Trim(CollapseSpace(text)), limit, "…");
}

std::string RepoLine(const Context& ctx, db::Execer& db, std::string_view label, std::string_view ref,
                     bool tools) {
  // Should several repositories share a name, the one with the lowest id is used.
  const auto repo = db.QueryOptional<std::tuple<int64_t, std::optional<std::string>>>(
      ctx, "SELECT id, default_branch FROM repos WHERE name = $1 ORDER BY id LIMIT 1", ref);
  // The first test catches a failed query and the second an absent row; both read as a missing
  // repository.
  if (!repo || !*repo) return Failed(label, "no such repository");
  const auto& [id, branch] = **repo;
  std::string line = fmt::format("- Repository {} (default branch {})", ref, branch.value_or(""));
  if (tools) line += fmt::format(" — repo_id {} for the search and memory tools", id);
  return line;
}

std::string TaskLine(const Context& ctx, db::Execer& db, std::string_view label, std::string_view ref,
                     bool tools) {
  // The highest id wins when a key occurs more than once. The LEFT JOIN keeps a task that has no
  // repository, whose name then arrives as null.
  const auto task =
      db.QueryOptional<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                                  std::optional<std::string>, std::optional<std::string>>>(
          ctx,
          "SELECT t.title, t.status, t.task_type, r.name, t.description FROM tasks t "
          "LEFT JOIN repos r ON r.id = t.repo_id WHERE t.task_key = $1 ORDER BY t.id DESC LIMIT 1",
          ref);
  if (!task || !*task) return Failed(label, "no such task");
  const auto& [title, status, type, repo, description] = **task;
  std::string line = fmt::format("- Task {} — {}, {} task, status {}", ref, Quoted(Cap(title, 160)),
                                 type.value_or("coding"), status.value_or(""));
  if (repo && !repo->empty()) line += ", repo " + *repo;
  // An agent with tools can fetch the details itself, so it gets the task key. Without tools the
  // description is the only detail to be had, and up to 400 characters of it go on an indented
  // second line.
  if (tools) {
    line += fmt::format(". Inspect it with task_status / task_output / task_diff (task_key {}).", ref);
  } else if (const std::string about = Summary(description.value_or(""), 400); !about.empty()) {
    line += "\n  " + about;
  }
  return line;
}

std::string SkillLine(const Context& ctx, db::Execer& db, std::string_view label, std::string_view ref,
                      bool tools) {
  // The name is looked up in lower case but printed as typed, so "Deploy" finds "deploy" and still
  // reads "Skill Deploy".
  const auto description = db.QueryOptional<std::optional<std::string>>(
      ctx, "SELECT description FROM skills WHERE name = $1 LIMIT 1", ToLower(ref));
  // A null description is not a missing skill: the row exists, the inner optional is empty, and
  // the line ends after the dash.
  if (!description || !*description) return Failed(label, "no such skill");
  std::string line = fmt::format("- Skill {} — {}", ref, Summary((**description).value_or(""), 200));
  if (tools) line += " Read it with skill_read before following it.";
  return line;
}

std::string BacklogLine(const Context& ctx, db::Execer& db, const logging::Logger& log,
                        std::string_view label, std::string_view ref, bool tools) {
  // The reference is written back into its textual form because Resolve takes texts to search, not
  // a bare folder name. The string needs a name of its own, since the span points at it.
  const std::string text = "@Backlog: " + std::string(ref);
  const backlogrefs::Resolved resolved = backlogrefs::Resolve(ctx, &db, log, std::span(&text, 1));
  if (resolved.Folders.empty()) return Failed(label, "no such backlog folder");
  const backlogrefs::FolderRef& folder = resolved.Folders.front();
  std::string line = fmt::format("- Backlog folder {}, {} items", folder.Path, folder.Items.size());
  if (tools) return line + fmt::format(" — read it with backlog_read (path {}).", folder.Path);
  if (folder.Items.empty()) return line;
  std::vector<std::string> titles;
  // At most ten titles are listed and the rest are counted: 12 items give ten titles and "… 2
  // more".
  for (size_t i = 0; i < folder.Items.size() && i < 10; ++i)
    titles.push_back(Cap(folder.Items[i].Title, 120));
  if (folder.Items.size() > 10) titles.push_back(fmt::format("… {} more", folder.Items.size() - 10));
  return line + ": " + Join(titles, "; ");
}

}  // namespace

std::string ResolveMention(const Context& ctx, db::Execer* db, const logging::Logger& log,
                           std::string_view kind, std::string_view ref, bool tools) {
  const std::string label = fmt::format("@{}:{}", kind, ref);
  // Tested before the kind, so without a database even an unknown kind gets this reason.
  if (db == nullptr) return Failed(label, "not resolved — the database is unavailable");
  if (kind == "repo") return RepoLine(ctx, *db, label, ref, tools);
  if (kind == "task") return TaskLine(ctx, *db, label, ref, tools);
  if (kind == "skill") return SkillLine(ctx, *db, label, ref, tools);
  if (kind == "backlog") return BacklogLine(ctx, *db, log, label, ref, tools);
  return Failed(label, "unknown reference kind");
}

std::string ResolveMentions(const Context& ctx, db::Execer* db, const logging::Logger& log,
                            const std::vector<AssistantMention>& mentions, bool tools) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> lines;
  for (const AssistantMention& mention : mentions) {
    // Only the kind loses its case: " REPO " equals "repo", but the references "Web" and "web"
    // stay two different mentions.
    const std::string kind = TrimLower(mention.Kind);
    const std::string ref = Cap(Trim(mention.Ref), kMaxRef);
    // Blank and repeated references are dropped before the limit is tested, so they take none of
    // the eight places. A reference that resolves to nothing does take one, as its failure line is
    // kept.
    if (ref.empty() || !seen.insert(kind + ":" + ref).second) continue;
    if (lines.size() == kMaxMentions) break;
    lines.push_back(ResolveMention(ctx, db, log, kind, ref, tools));
  }
  if (lines.empty()) return "";
  std::string block =
      vault::Redact("## Referenced in this message\n\nThe user pointed at these with `@`:\n\n" +
                    Join(lines, "\n"))
          .Text;
  // Masked before the cut, so that no part of a secret survives at the edge.
  if (utf8::Count(block) > kMaxBlock) block = Cap(block, kMaxBlock) + "\n… [references truncated]";
  return block;
}

std::string RenderSkillCatalog(const std::vector<CatalogEntry>& entries) {
  if (entries.empty()) return "";
  std::string text =
      "## Available skills\n\nProcedures on this deployment. Read one with `skill_read` before following it; "
      "a "
      "`skill` task (task_create with skill_name) runs it as a task.\n\n<available_skills>\n";
  size_t written = 0;
  for (const CatalogEntry& entry : entries) {
    if (written == kMaxCatalogEntries) break;
    std::string line = "- " + entry.Name;
    if (const std::string about = Summary(entry.Description, 140); !about.empty()) line += " — " + about;
    line += "\n";
    // Room for the closing tag is counted in before the line is added. The loop stops at the first
    // line that does not fit instead of trying shorter ones later, so the catalog is an unbroken
    // run from the top of the order.
    if (text.size() + line.size() + kCatalogClose.size() > kCatalogBytes) break;
    text += line;
    ++written;
  }
  // When not even the first entry fits, the heading is dropped too, so the model never sees an
  // empty list.
  if (written == 0) return "";
  if (written < entries.size()) {
    text += fmt::format("- … {} more: `skill_list` has them all\n", entries.size() - written);
  }
  return text + std::string(kCatalogClose);
}

std::string SkillCatalog(const Context& ctx, db::Execer* db) {
  if (db == nullptr) return "";
  // The subquery gives null for a skill without tasks, which becomes the zero time below. A null
  // user_invoked counts as false and keeps the skill in the catalog.
  const auto rows = db->Query<std::tuple<std::string, std::optional<std::string>, std::optional<Time>>>(
      ctx,
      "SELECT s.name, s.description, (SELECT max(t.created_at) FROM tasks t WHERE t.skill_id = s.id) "
      "FROM skills s WHERE s.enabled AND NOT COALESCE(s.user_invoked, false)");
  if (!rows) return "";
  std::vector<CatalogEntry> entries;
  entries.reserve(rows->size());
  for (const auto& [name, description, last_used] : *rows) {
    entries.push_back({name, description.value_or(""), last_used.value_or(Time{})});
  }
  // The name breaks ties, so skills that never ran, all with the zero time, come out in
  // alphabetical order.
  StableSort(entries, [](const CatalogEntry& a, const CatalogEntry& b) {
    if (a.LastUsed != b.LastUsed) return a.LastUsed > b.LastUsed;
    return a.Name < b.Name;
  });
  return RenderSkillCatalog(entries);
}

std::string UILanguage(const Context& ctx, db::Execer* db) {
  return kb::InterfaceLanguage(settings::GetString(ctx, db, "ui_language", "en"));
}

}  // namespace qv::chat
