#include "gitops/blobs.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "gitops/git.h"

namespace qv::gitops {

bool RawChange::NewIsBlob() const {
  return Status != 'D' && IsObjectID(NewID) && (NewMode.starts_with("100") || NewMode == "120000");
}

std::vector<RawChange> ParseRawChanges(std::string_view output) {
  std::vector<RawChange> changes;
  const std::vector<std::string_view> pieces = Split(output, std::string_view("\0", 1));
  std::string commit;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A log puts a line feed between a commit's id and its first change.
    std::string_view piece = pieces[i];
    while (piece.starts_with('\n')) piece.remove_prefix(1);
    if (piece.empty()) continue;
    if (!piece.starts_with(':')) {
      commit = std::string(piece);
      continue;
    }
    // ":<old mode> <new mode> <old id> <new id> <status>[score]", then the path, or the source and the path.
    const std::vector<std::string_view> fields = Split(piece.substr(1), " ");
    if (fields.size() != 5 || fields[4].empty() || i + 1 >= pieces.size()) continue;
    RawChange change{.OldMode = std::string(fields[0]),
                     .NewMode = std::string(fields[1]),
                     .OldID = std::string(fields[2]),
                     .NewID = std::string(fields[3]),
                     .Status = fields[4][0],
                     .Commit = commit};
    if (change.Status == 'R' || change.Status == 'C') {
      if (i + 2 >= pieces.size()) break;
      change.Source = std::string(pieces[++i]);
    }
    change.Path = std::string(pieces[++i]);
    changes.push_back(std::move(change));
  }
  return changes;
}

Result<ObjectBytes> ReadObjects(const Context& ctx, std::string_view checkout,
                                std::span<const std::string> ids) {
  ObjectBytes read;
  std::string asked;
  for (const std::string& id : ids) {
    if (IsObjectID(id)) asked.append(id).push_back('\n');
  }
  if (asked.empty()) return read;
  const GitResult batch =
      RunGit(ctx, {"cat-file", "--batch"}, {.WorkDir = std::string(checkout), .Stdin = std::move(asked)});
  if (!batch.OK()) return Errorf("git cat-file --batch failed: {}", batch.Message());

  // Each object is "<id> <type> <size>", a line feed, its bytes and a line feed; one that is not there is
  // "<id> missing".
  std::string_view rest = batch.Stdout;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return Errorf("git cat-file --batch ended in a header");
    const std::vector<std::string_view> header = Split(rest.substr(0, end), " ");
    rest.remove_prefix(end + 1);
    if (header.size() == 2 && header[1] == "missing") {
      read.Missing.emplace_back(header[0]);
      continue;
    }
    const std::optional<uint64_t> size = header.size() == 3 ? ParseUint(header[2]) : std::nullopt;
    if (!size || *size >= rest.size()) return Errorf("git cat-file --batch printed what it does not say");
    read.Bytes.insert_or_assign(std::string(header[0]), std::string(rest.substr(0, *size)));
    rest.remove_prefix(*size + 1);
  }
  return read;
}

}  // namespace qv::gitops
