#include "artifacts/store/blob_store.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"
#include "os/system.h"
#include "platform/config/config.h"

namespace qv::artifacts::store {
namespace {

class FileBlobReader final : public BlobReader {
 public:
  explicit FileBlobReader(os::File file) : file_(std::move(file)) {}
  Result<size_t> Read(std::span<char> buffer) override { return file_.Read(buffer); }

 private:
  os::File file_;
};

// Windows keeps a folder's access list as it inherits it.
Status KeepPrivate(std::string_view path, os::Mode mode) {
  if (os::kWindows && mode == os::kPrivateDir) return {};
  if (TRY(os::Permissions(path)) == mode) return {};
  return os::Chmod(path, mode);
}

}  // namespace

std::string SumHex(std::string_view bytes) { return crypto::Sha256Hex(bytes); }

bool IsBlobName(std::string_view hash) {
  return hash.size() == 64 &&
         std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> BlobReader::ReadAll(size_t limit) {
  std::string data;
  std::string buffer(size_t{1} << 16, '\0');
  while (data.size() < limit) {
    const size_t want = std::min(buffer.size(), limit - data.size());
    const size_t got = TRY(Read(std::span(buffer.data(), want)));
    if (got == 0) break;
    data.append(buffer.data(), got);
  }
  return data;
}

// Artifacts may hold what a run was given, so the store is its user's alone, as the vault is. What an earlier
// version left open to others is closed as it is met.
Status FSBlobStore::MakePrivateFolders(std::string_view hash) const {
  TRY(os::MkdirAll(path::Dir(root_)));
  const std::string sha = path::Join(root_, "sha256");
  for (const std::string& folder : {root_, sha, path::Join(sha, hash.substr(0, 2))}) {
    if (const Status made = os::Mkdir(folder, os::kPrivateDir); !made && !os::IsDir(folder)) return made;
    TRY(KeepPrivate(folder, os::kPrivateDir));
  }
  return {};
}

FSBlobStore FSBlobStore::Current() { return FSBlobStore(config::Current()->ArtifactDir); }

Result<std::string> FSBlobStore::PathOf(std::string_view hash) const {
  if (!IsBlobName(hash)) return Errorf("artifact store: bad hash {}", Quoted(hash));
  if (root_.empty()) return Errorf("artifact store: ARTIFACT_DIR is not configured");
  return path::Join(root_, "sha256", hash.substr(0, 2), hash.substr(2));
}

Status FSBlobStore::Put(std::string_view hash, std::string_view data) {
  const std::string target = TRY(PathOf(hash));
  // Equal hashes mean equal bytes, so a blob that exists is never written again, nor its bytes hashed.
  if (os::Lstat(target)) {
    // A blob that an earlier version left open is still the right bytes, even if it cannot be closed.
    MakePrivateFolders(hash).Ignore();
    KeepPrivate(target, os::kPrivateFile).Ignore();
    return {};
  }
  if (SumHex(data) != hash) return Errorf("artifact store: data does not hash to {}", hash);
  TRY(MakePrivateFolders(hash));
  const std::string folder = path::Dir(target);
  std::string temp_path;
  const Status written = [&]() -> Status {
    os::File temp = TRY(os::CreateTemp(folder, ".put-", os::kPrivateFile));
    temp_path = temp.Path();
    TRY(temp.Write(data));
    TRY(temp.Close());
    return os::Rename(temp_path, target);
  }();
  if (!written && !temp_path.empty()) os::Remove(temp_path).Ignore();
  return written;
}

Result<std::unique_ptr<BlobReader>> FSBlobStore::Open(std::string_view hash) {
  const std::string target = TRY(PathOf(hash));
  os::File file = TRY(os::File::Open(target));
  return std::make_unique<FileBlobReader>(std::move(file));
}

Status FSBlobStore::Delete(std::string_view hash) {
  const std::string target = TRY(PathOf(hash));
  if (const Status removed = os::Remove(target); !removed && !removed.error().Is(os::kErrNotExist)) {
    return removed;
  }
  return {};
}

Result<int64_t> FSBlobStore::Stat(std::string_view hash) {
  const std::string target = TRY(PathOf(hash));
  return TRY(os::Lstat(target)).Size;
}

}  // namespace qv::artifacts::store
