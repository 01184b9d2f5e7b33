#include "workflows/engine/blobs.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "os/fs.h"

namespace qv::workflows {

BlobReader FileBlobs(std::string root) {
  return [root = std::move(root)](std::string_view hash, size_t limit) -> Result<std::string> {
    if (root.empty()) return Error("artifact store: ARTIFACT_DIR is not configured");
    const bool valid = hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!valid) return Errorf("artifact store: bad hash {}", Quoted(hash));
    return os::ReadHead(path::Join(root, "sha256", hash.substr(0, 2), hash.substr(2)), limit);
  };
}

}  // namespace qv::workflows
