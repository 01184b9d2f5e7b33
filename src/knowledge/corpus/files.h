#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/result.h"

// Which files of a repository folder make up its corpus of one kind, and the revision of that file set.
namespace qv::corpus {

inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kDoc = "doc";

// Larger files are not part of the corpus.
inline constexpr size_t kMaxFileBytes = 400000;

// "doc" for a kind that begins with "doc" in any case, else "code".
std::string NormKind(std::string_view kind);

// The language of a file of the kind, by its name; empty when the file is not part of that corpus.
std::string ClassifyFile(std::string_view name, std::string_view kind);

struct File {
  std::string FullPath;
  std::string Rel;  // Relative to the repository folder, separated by "/".
  std::string Lang;
};

// The corpus files under `root`, sorted by relative path. Tooling, dependency and build folders and hidden
// folders other than .github and .claude are not entered; links, empty and oversized files are left out.
Result<std::vector<File>> WalkFiles(std::string_view root, std::string_view kind);

// Whether a file's content is indexed: not too large, valid UTF-8 and without a NUL byte.
bool Indexable(std::string_view content);

// Feeds the revision of a file set, one indexable file at a time.
class RevisionDigest {
 public:
  void Add(std::string_view rel, std::string_view file_sha);
  // "sha256:" and the hex digest of what was added.
  std::string Revision() const { return "sha256:" + hasher_.HexDigest(); }

 private:
  crypto::Hasher hasher_;
};

// The revision of the corpus files of the kind as they are on disk now.
Result<std::string> SourceRevision(const Context& ctx, std::string_view root, std::string_view kind);

}  // namespace qv::corpus
