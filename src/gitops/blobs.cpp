#include "gitops/blobs.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "gitops/git.h"
#include "platform/proc/proc.h"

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

namespace {

// What remains of a stream of "git cat-file --batch", taken as it arrives: each object is "<id> <type>
// <size>", a line feed, its bytes and a line feed; one that the store lacks is "<id> missing".
class BatchReader {
 public:
  BatchReader(ObjectBytes& read, uint64_t keep) : read_(read), keep_(keep) {}

  void Take(std::string_view chunk) {
    while (!chunk.empty() && !error_) {
      if (object_ == nullptr) {
        const size_t end = chunk.find('\n');
        header_.append(chunk.substr(0, end));
        if (end == std::string_view::npos) return;
        chunk.remove_prefix(end + 1);
        StartObject();
        header_.clear();
        continue;
      }
      // The object's bytes, of which the first `keep_` are kept, and the line feed after them.
      const size_t taken = static_cast<size_t>(std::min<uint64_t>(left_, chunk.size()));
      const uint64_t kept = std::min(keep_, size_);
      if (object_->size() < kept) {
        object_->append(
            chunk.substr(0, static_cast<size_t>(std::min<uint64_t>(taken, kept - object_->size()))));
      }
      left_ -= taken;
      chunk.remove_prefix(taken);
      if (left_ == 0) object_ = nullptr;
    }
  }

  Status Finish() const {
    if (error_) return Error(*error_);
    if (object_ != nullptr || !header_.empty()) return Errorf("git cat-file --batch ended inside an object");
    return {};
  }

 private:
  void StartObject() {
    const std::vector<std::string_view> fields = Split(header_, " ");
    if (fields.size() == 2 && fields[1] == "missing") {
      read_.Missing.emplace_back(fields[0]);
      return;
    }
    const std::optional<uint64_t> size = fields.size() == 3 ? ParseUint(fields[2]) : std::nullopt;
    if (!size || *size == UINT64_MAX) {
      error_ = fmt::format("git cat-file --batch printed {}", Quoted(Cap(header_, 100)));
      return;
    }
    const std::string id(fields[0]);
    read_.Sizes.insert_or_assign(id, *size);
    object_ = &read_.Bytes[id];
    object_->clear();
    size_ = *size;
    left_ = *size + 1;
  }

  ObjectBytes& read_;
  const uint64_t keep_;
  std::string header_;
  // The bytes of the object being read, while its bytes or the line feed after them are still to come.
  std::string* object_ = nullptr;
  uint64_t size_ = 0;
  uint64_t left_ = 0;
  std::optional<std::string> error_;
};

// Enough of the end of git's standard error to say why it failed.
constexpr size_t kKeptComplaint = 64 << 10;

}  // namespace

Result<ObjectBytes> ReadObjects(const Context& ctx, std::string_view checkout,
                                std::span<const std::string> ids, uint64_t keep) {
  ObjectBytes read;
  std::string asked;
  for (const std::string& id : ids) {
    if (IsObjectID(id)) asked.append(id).push_back('\n');
  }
  if (asked.empty()) return read;
  BatchReader reader(read, keep);
  const GitResult batch = RunGit(ctx, {"cat-file", "--batch"},
                                 {.WorkDir = std::string(checkout),
                                  .Stdin = std::move(asked),
                                  .OnOutput =
                                      [&](std::string_view stream, std::string_view bytes) {
                                        if (stream == proc::kStdout) reader.Take(bytes);
                                      },
                                  .KeepLast = kKeptComplaint});
  if (!batch.OK()) return Errorf("git cat-file --batch failed: {}", batch.Message());
  TRY(reader.Finish());
  return read;
}

}  // namespace qv::gitops
