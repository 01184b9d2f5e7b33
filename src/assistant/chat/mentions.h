#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "platform/db/db.h"
#include "platform/logging/logger.h"

// What an Ask turn adds to what the model sees, read from the database: the things the operator pointed at
// with "@", the skills an agent turn may run, and the dashboard's language. A database problem becomes text,
// never an error. `db` may be null.
namespace qv::chat {

struct AssistantMention {
  std::string Kind;  // "repo", "task", "skill" or "backlog".
  std::string Ref;

  static void Fields(auto& self, auto&& field) {
    field("kind", self.Kind);
    field("ref", self.Ref);
  }
};

// The block put before the user's message, masked and within 4096 characters; "" when there is nothing.
// With `tools` the lines name the tools that reach each thing.
std::string ResolveMentions(const Context& ctx, db::Execer* db, const logging::Logger& log,
                            const std::vector<AssistantMention>& mentions, bool tools);

// One line of that block.
std::string ResolveMention(const Context& ctx, db::Execer* db, const logging::Logger& log,
                           std::string_view kind, std::string_view ref, bool tools);

struct CatalogEntry {
  std::string Name;
  std::string Description;
  Time LastUsed;  // The zero time for a skill that never ran.
};

// The enabled skills that a model may invoke, most recently used first, within 2048 bytes; "" without any.
std::string SkillCatalog(const Context& ctx, db::Execer* db);
std::string RenderSkillCatalog(const std::vector<CatalogEntry>& entries);

// The dashboard's interface language; "en" when unset or unknown.
std::string UILanguage(const Context& ctx, db::Execer* db);

}  // namespace qv::chat
