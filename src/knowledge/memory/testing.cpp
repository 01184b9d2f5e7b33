/*
 * Implements the memory fixture: it builds a repository's memory on the test database and the
 * embedding fake, and writes rows either through validation or past it.
 */
#include "knowledge/memory/testing.h"

#include "support/matchers.h"

namespace qv::test {

MemoryFixture::MemoryFixture() = default;

// Runs while kb_ is being initialised, so it may use only members declared before kb_.
memory::RepoKB MemoryFixture::KB(int64_t repo_id) const {
  return {.Pool = &db_.Pool(),
          .Embed = embed::New(service_.URL(), log_.Logger()),
          .Log = log_.Logger(),
          .RepoID = repo_id};
}

int64_t MemoryFixture::Store(std::string_view content, std::string_view kind, int64_t task_id) {
  return Must(kb_.StoreMemoryWith(
      ctx_, {.Content = std::string(content), .Kind = std::string(kind), .TaskID = task_id}));
}

int64_t MemoryFixture::InsertMemory(std::string_view content, const json::Object& columns) {
  json::Object row{{"repo_id", repo_},
                   {"content", content},
                   {"memory_type", "note"},
                   {"embedding", json::Encode(WordVector(content))}};
  // Merged last, so a given column replaces its default: a null embedding removes the vector.
  row.Merge(columns);
  return db_.Insert("repo_memories", row);
}

}  // namespace qv::test
