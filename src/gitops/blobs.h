#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/result.h"

// The objects of a repository as its store holds them, and the changes of files that git lists in its raw
// form: what a push sends, whatever attributes, filters or textconv would show in their place.
//
//   std::vector<RawChange> changes = ParseRawChanges(diff.Stdout);  // of "git diff --raw -z --no-abbrev"
//   Result<ObjectBytes> read = ReadObjects(ctx, checkout, ids, /*keep=*/2'000'000);
namespace qv::gitops {

// One path of "--raw -z" output, of a diff or of each commit of a log.
struct RawChange {
  std::string OldMode;
  std::string NewMode;
  std::string OldID;
  std::string NewID;
  // git's letter: A, C, D, M, R, T, U or X.
  char Status = 0;
  std::string Path;
  // Where a rename or a copy came from; empty otherwise.
  std::string Source;
  // The commit of a log's entry; empty for a diff.
  std::string Commit;

  // Whether the new side is a file's bytes: a regular file or a link, not a submodule's commit.
  bool NewIsBlob() const;
};

// The changes that "git diff --raw -z --no-abbrev" or "git log --raw -z --no-abbrev --format=%H" printed.
// Each of a log's carries the commit that it belongs to. Entries that do not parse are left out.
std::vector<RawChange> ParseRawChanges(std::string_view output);

// What ReadObjects read: each object's first bytes and its size by its id.
struct ObjectBytes {
  std::unordered_map<std::string, std::string> Bytes;
  // As stored, also where Bytes holds only the first of them.
  std::unordered_map<std::string, uint64_t> Sizes;
  // The ids that the store does not have, or holds in a form that git cannot read as the object it names.
  std::vector<std::string> Missing;
  // The ids whose bytes, all of them, hash to the id: an object file that a run wrote under another object's
  // id is read as it stands, and only these are the objects that they claim to be.
  std::unordered_set<std::string> Verified;
};

// The bytes of each object of `ids` in the object store of the repository at `checkout`, read by one git
// process: as stored, never replaced, converted or filtered, and at most the `keep` first of each, so that
// a large object costs no more memory than that. Ids that are not object ids are left out. An object that git
// cannot give as its header says is counted as missing, and the others are read past it.
Result<ObjectBytes> ReadObjects(const Context& ctx, std::string_view checkout,
                                std::span<const std::string> ids, uint64_t keep = UINT64_MAX);

}  // namespace qv::gitops
