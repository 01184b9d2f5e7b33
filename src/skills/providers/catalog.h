#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/collections.h"
#include "base/context.h"
#include "base/result.h"
#include "skills/library/catalog_entry.h"
#include "skills/library/source.h"

// The document in which the publisher of an index or remote library lists its skills.
namespace qv::skills {

inline constexpr std::string_view kIndexFormat = "skill-index/v1";

inline constexpr ErrorKind kErrNoCatalog{"the catalogue has not been fetched — sync the library first"};

// The entries in the publisher's order, each with a slug of its own. That order decides between names that
// slug alike.
using SkillIndex = std::vector<CatalogEntry>;

Result<SkillIndex> ParseSkillIndex(std::string_view text);

// Downloads the library's catalogue. One that does not parse leaves the stored one in place.
Result<SkillIndex> SyncCatalog(const Context& ctx, const SkillSource& source);

// The stored catalogue, or kErrNoCatalog.
Result<SkillIndex> ReadCatalog(const SkillSource& source);

// Its entries whose name, display name or description holds `query`, in any case.
Result<SkillIndex> SearchCatalog(const SkillSource& source, std::string_view query);

// Null when no entry has that slug.
const CatalogEntry* FindSlug(const SkillIndex& index, std::string_view slug);

// The Origin of a skill that came from this entry.
StringMap<std::string> OriginOf(const IndexEntry& entry);

}  // namespace qv::skills
