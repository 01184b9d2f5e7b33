#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

// The bytes of artifacts, named by their SHA-256, so that equal files of different tasks share one blob.
// Every hash is 64 lower-case hexadecimal digits; any other text is refused with "artifact store: bad hash".
namespace qv::artifacts::store {

// 64 lower-case hexadecimal digits.
std::string SumHex(std::string_view bytes);
bool IsBlobName(std::string_view hash);

// One blob being read; destroying it closes it.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // Some bytes into `buffer`; 0 at the end.
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  // The rest, up to `limit` bytes.
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // A blob that is already gone counts as deleted.
  virtual Status Delete(std::string_view hash) = 0;
  virtual Result<std::unique_ptr<BlobReader>> Open(std::string_view hash) = 0;
  // Writes `data` unless the blob exists. It fails when `data` does not hash to `hash`.
  virtual Status Put(std::string_view hash, std::string_view data) = 0;
  // The blob's size.
  virtual Result<int64_t> Stat(std::string_view hash) = 0;
};

// The blobs as files: <Root>/sha256/<first two digits>/<other 62>, each folder and blob open to its user
// alone. A blob appears whole, by a rename, so a reader never sees part of one. An interrupted write may
// leave a ".put-" file beside it, which nothing reads. It holds no state but its root, so each user builds
// one from the current settings.
class FSBlobStore final : public BlobStore {
 public:
  explicit FSBlobStore(std::string root) : root_(std::move(root)) {}
  // On the current ARTIFACT_DIR.
  static FSBlobStore Current();

  const std::string& Root() const { return root_; }
  Result<std::string> PathOf(std::string_view hash) const;

  Status Delete(std::string_view hash) override;
  Result<std::unique_ptr<BlobReader>> Open(std::string_view hash) override;
  Status Put(std::string_view hash, std::string_view data) override;
  Result<int64_t> Stat(std::string_view hash) override;

 private:
  Status MakePrivateFolders(std::string_view hash) const;

  std::string root_;
};

}  // namespace qv::artifacts::store
