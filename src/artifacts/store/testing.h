#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "artifacts/store/blob_store.h"
#include "artifacts/store/registry.h"
#include "base/context.h"
#include "support/database.h"
#include "support/temp_dir.h"

namespace qv::test {

// A database and a blob store of the test's own.
class StoreFixture {
 public:
  // Saves `data` for the task under `path`, of kind file unless given.
  artifacts::store::ArtifactSaved Save(int64_t task_id, std::string_view path, std::string_view data,
                                       std::string_view kind = artifacts::store::kKindFile) const;
  bool HasBlob(std::string_view data) const;

  Database db_;
  TempDir blobs_;
  mutable artifacts::store::FSBlobStore store_{blobs_.Path()};
  const Context ctx_ = Context::Background();
};

}  // namespace qv::test
