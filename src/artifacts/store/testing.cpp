/*
 * Gives the store tests a short way to save through the real registry and to ask whether a blob
 * file exists.
 */
#include "artifacts/store/testing.h"

#include "os/fs.h"
#include "support/matchers.h"

namespace qv::test {

artifacts::store::ArtifactSaved StoreFixture::Save(int64_t task_id, std::string_view path,
                                                   std::string_view data, std::string_view kind) const {
  artifacts::store::ArtifactRegistry registry(db_.Pool(), store_);
  return Must(registry.Save(ctx_, {.TaskID = task_id,
                                   .LogicalPath = std::string(path),
                                   .Kind = std::string(kind),
                                   .Data = std::string(data)}));
}

// Looks for the hash of `data` as given, so text that Save masks must be passed in its masked
// form.
bool StoreFixture::HasBlob(std::string_view data) const {
  return os::Exists(Must(store_.PathOf(artifacts::store::SumHex(data))));
}

}  // namespace qv::test
