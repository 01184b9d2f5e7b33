#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/store/blob_store.h"
#include "base/context.h"
#include "base/result.h"
#include "platform/db/db.h"

// The table `artifacts`: at most one artifact per task and logical path, whose bytes are a blob of the store.
namespace qv::artifacts::store {

inline constexpr std::string_view kKindPlan = "plan";
inline constexpr std::string_view kKindPatch = "patch";
inline constexpr std::string_view kKindFinalMessage = "final_message";
inline constexpr std::string_view kKindLog = "log";
inline constexpr std::string_view kKindData = "data";
inline constexpr std::string_view kKindFile = "file";

inline constexpr std::string_view kAuthorAgent = "agent";
inline constexpr std::string_view kAuthorOperator = "operator";
inline constexpr std::string_view kAuthorHarness = "harness";

bool IsKind(std::string_view kind);

struct ArtifactWrite {
  int64_t TaskID = 0;
  std::optional<int64_t> RepoID;
  std::string LogicalPath;  // Cleaned by Save.
  std::string Kind;
  std::string Title;
  bool Primary = false;
  std::string Data;
  std::string ContentType;  // Empty: sniffed.
  int64_t RunID = 0;        // 0: none.
  std::string Vendor;
  std::string Model;
  std::string Author;  // Empty: agent.
};

struct ArtifactSaved {
  int64_t ArtifactID = 0;
  bool Created = false;  // False when the row already held these bytes, and nothing of it changed.
  std::string Hash;      // Of the bytes as stored, which the row names.
};

// The one way to file an artifact. A plain value, built where it is used.
class ArtifactRegistry {
 public:
  ArtifactRegistry(db::Pool& pool, BlobStore& store) : pool_(pool), store_(store) {}

  // Stores the bytes and records them under the task and the cleaned path; text is stored, hashed and
  // measured with the vault's values masked, and the title with every secret masked. New bytes replace those
  // of the path's row in place, and the blob they replaced goes once no live artifact uses it. Writers of one
  // blob serialise with its removal, so a blob that a saved row names is never deleted.
  Result<ArtifactSaved> Save(const Context& ctx, const ArtifactWrite& write);

 private:
  db::Pool& pool_;
  BlobStore& store_;
};

// Takes the lock that every writer and remover of the blob holds until its transaction ends.
Status LockBlob(const Context& ctx, db::Tx& tx, std::string_view hash);

}  // namespace qv::artifacts::store
