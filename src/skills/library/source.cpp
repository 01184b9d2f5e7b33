#include "skills/library/source.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "skills/library/folders.h"

namespace qv::skills {
namespace {

SkillSource BuiltinSource(std::string_view name, std::string location) {
  return {.Name = std::string(name),
          .Kind = std::string(kKindDir),
          .Location = std::move(location),
          .Enabled = true,
          .Builtin = true};
}

// A failure keeps the rows read before it.
Status AppendStored(const Context& ctx, db::Execer& db, SkillSources& sources) {
  const db::Rows rows = TRY(
      db.QueryRows(ctx, fmt::format("SELECT {} FROM skill_sources ORDER BY priority, id", kSourceColumns)));
  for (int row = 0; row < rows.Size(); ++row) sources.push_back(TRY(rows.Read<SkillSource>(row)));
  return {};
}

}  // namespace

std::string SkillSource::ConfigString(std::string_view key) const {
  const json::Value config(Config);
  return std::string(Trim(config[key].String()));
}

std::string SkillSource::Root() const {
  return IsFolder() ? Location : path::Join(SkillLibrariesDir(), Name);
}

std::string_view TrimExclusion(std::string_view entry) { return Trim(Trim(entry), "/"); }

SkillSource LocalSource() {
  SkillSource local = BuiltinSource(kLocalLibrary, SkillsDir());
  local.Exclude.emplace_back(kPresetsFolder);
  return local;
}

std::optional<SkillSource> PresetSource() {
  std::string dir = PresetSkillsDir();
  if (dir.empty()) return std::nullopt;
  return BuiltinSource(kPresetLibrary, std::move(dir));
}

SourceListing ListSkillSources(const Context& ctx, db::Execer* db) {
  SourceListing listing{.Sources = {LocalSource()}};
  if (std::optional<SkillSource> preset = PresetSource()) listing.Sources.push_back(*std::move(preset));
  if (db == nullptr) return listing;
  if (const Status read = AppendStored(ctx, *db, listing.Sources); !read) listing.Err = read.error();
  return listing;
}

SkillSources LoadSkillSources(const Context& ctx, db::Execer* db) {
  SkillSources sources = ListSkillSources(ctx, db).Sources;
  std::erase_if(sources, [](const SkillSource& source) { return !source.Enabled; });
  return sources;
}

Result<SkillSource> GetSkillSource(const Context& ctx, db::Execer& db, int64_t id) {
  return db.QueryOne<SkillSource>(
      ctx, fmt::format("SELECT {} FROM skill_sources WHERE id = $1::bigint", kSourceColumns), id);
}

const SkillSource* FindSource(const SkillSources& sources, std::string_view name) {
  const auto found = std::ranges::find(sources, name, &SkillSource::Name);
  return found == sources.end() ? nullptr : &*found;
}

}  // namespace qv::skills
