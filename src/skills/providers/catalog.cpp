/*
 * Reads a publisher's list of skills and keeps a copy of it in the library's folder. SyncCatalog
 * downloads, parses and then stores the text; ReadCatalog parses the stored copy again, and
 * SearchCatalog filters that. Both ways go through ParseSkillIndex, which cleans the entries and
 * gives each a slug, so FindSlug finds the same entry after a sync as after a read.
 */
#include "skills/providers/catalog.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "skills/fetch/fetch.h"
#include "skills/fetch/provider_state.h"
#include "skills/package/names.h"

namespace qv::skills {
namespace {

constexpr std::string_view kCatalogFile = "catalog.json";
constexpr size_t kMaxCatalogBytes = size_t{4} << 20;

struct IndexDocument {
  std::string Format;
  std::vector<IndexEntry> Skills;

  static void Fields(auto& self, auto&& field) {
    field("format", self.Format);
    field("skills", self.Skills);
  }
};

// The first entry with a base keeps it and later ones are numbered from 2: three entries that slug
// to "tool" become "tool", "tool-2" and "tool-3". If another entry already took "tool-2", the loop
// moves on to the next free number.
void AssignSlugs(SkillIndex& index) {
  StringSet taken;
  // Counting on from the last number keeps a catalogue of one repeated name from taking quadratic time.
  StringMap<int> last_number;
  for (CatalogEntry& listed : index) {
    const std::string base = ImportSlug(listed.Entry.Name);
    int& number = last_number.try_emplace(base, 1).first->second;
    listed.Slug = base;
    while (!taken.insert(listed.Slug).second) listed.Slug = fmt::format("{}-{}", base, ++number);
  }
}

}  // namespace

Result<SkillIndex> ParseSkillIndex(std::string_view text) {
  IndexDocument document = TRY(json::Decode<IndexDocument>(text).Wrap("not a skill index"));
  if (document.Format != kIndexFormat) {
    return Errorf("unsupported index format {} (want {})", Quoted(document.Format), Quoted(kIndexFormat));
  }
  SkillIndex index;
  for (IndexEntry& entry : document.Skills) {
    entry.Name = std::string(Trim(entry.Name));
    // Each earlier entry has been added, so the size is this entry's position, counted from 0.
    if (entry.Name.empty()) return Errorf("entry {} has no name", index.size());
    entry.SHA256 = TrimLower(entry.SHA256);
    entry.Version = Or(entry.Version, "1");
    index.push_back({.Entry = std::move(entry)});
  }
  // Has to wait until all names are trimmed, as the slugs are made from them.
  AssignSlugs(index);
  return index;
}

Result<SkillIndex> SyncCatalog(const Context& ctx, const SkillSource& source) {
  const std::string text = TRY(FetchSourceURL(ctx, source.Location, kMaxCatalogBytes, source));
  SkillIndex index = TRY(ParseSkillIndex(text));
  // Stored as it was received. The slugs are not in it; they are worked out anew on each read and
  // come out the same because the order is the same.
  TRY(WriteLibraryFile(source.Root(), kCatalogFile, text));
  return index;
}

Result<SkillIndex> ReadCatalog(const SkillSource& source) {
  // A missing file turns into empty text, which fails to parse like a damaged one, so both end as
  // kErrNoCatalog.
  const std::string text = os::ReadFile(path::Join(source.Root(), kCatalogFile)).value_or("");
  Result<SkillIndex> index = ParseSkillIndex(text);
  if (!index) return kErrNoCatalog;
  return index;
}

Result<SkillIndex> SearchCatalog(const SkillSource& source, std::string_view query) {
  SkillIndex index = TRY(ReadCatalog(source));
  const std::string needle = TrimLower(query);
  std::erase_if(index, [&](const CatalogEntry& listed) {
    const IndexEntry& entry = listed.Entry;
    // An empty query matches every entry.
    return !ToLower(Join({entry.Name, entry.DisplayName, entry.Description}, " ")).contains(needle);
  });
  return index;
}

// The pointer leads into `index` and is valid only while that is alive and unchanged.
const CatalogEntry* FindSlug(const SkillIndex& index, std::string_view slug) {
  const auto found = std::ranges::find(index, slug, &CatalogEntry::Slug);
  return found == index.end() ? nullptr : &*found;
}

StringMap<std::string> OriginOf(const IndexEntry& entry) {
  StringMap<std::string> origin{{"license", entry.License},
                                {"author", entry.Author},
                                {"homepage", entry.Homepage},
                                {"sha256", entry.SHA256},
                                {"updated_at", entry.UpdatedAt}};
  // Runs before the name and version are added, so those two are present in any case.
  std::erase_if(origin, [](const auto& pair) { return pair.second.empty(); });
  origin["remote_id"] = entry.Name;
  origin["version"] = entry.Version;
  return origin;
}

}  // namespace qv::skills
