/*
 * Joins the skills registry with what the libraries offer; a failed query is the one error it
 * returns itself.
 */
#include "skills/kit/inventory.h"

#include <tuple>

namespace qv::skills {

Result<Inventory> LoadInventory(const Context& ctx, db::Execer& db) {
  using Row = std::tuple<int64_t, std::string, bool>;
  const auto rows = TRY(
      db.Query<Row>(ctx, "SELECT id, name, enabled FROM skills").Wrap("could not read the skills registry"));

  Inventory inventory{.Sources = LoadSkillSources(ctx, &db)};
  inventory.Offered = DiscoverSkillsFrom(ctx, inventory.Sources, Bodies::kKeep);
  // Rows and offers are not matched here: a row may have no skill on offer, and an offered skill
  // may have no row.
  for (const auto& [id, name, enabled] : rows) {
    inventory.IDs.emplace(name, id);
    inventory.Names.emplace(id, name);
    if (enabled) inventory.Enabled.insert(name);
  }
  return inventory;
}

}  // namespace qv::skills
