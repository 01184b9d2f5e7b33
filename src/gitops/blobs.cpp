#include "gitops/blobs.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/crypto.h"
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
// <size>", a line feed, its bytes and a line feed; one that the store lacks is "<id> missing". Each answer
// must be for the next of `asked`, so that an object file whose header claims more or fewer bytes than it
// holds cannot shift the bytes of the objects after it onto another id.
class BatchReader {
 public:
  BatchReader(ObjectBytes& read, uint64_t keep, std::span<const std::string> asked)
      : read_(read), keep_(keep), asked_(asked) {}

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
      const std::string_view bytes =
          chunk.substr(0, static_cast<size_t>(std::min<uint64_t>(taken, size_left_)));
      hasher_->Update(bytes);
      size_left_ -= bytes.size();
      const uint64_t kept = std::min(keep_, size_);
      if (object_->size() < kept) {
        object_->append(
            bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), kept - object_->size()))));
      }
      left_ -= taken;
      chunk.remove_prefix(taken);
      if (left_ == 0) FinishObject();
    }
  }

  Status Finish() const {
    if (error_) return Error(*error_);
    if (object_ != nullptr || !header_.empty()) return Errorf("git cat-file --batch ended inside an object");
    if (next_ < asked_.size()) return Errorf("git cat-file --batch ended before {}", asked_[next_]);
    return {};
  }

  // Of `asked`, the one whose reading went wrong: the one being read, or the last one read where the answer
  // after it was for another id.
  // Nothing when git answered nothing of them, as where it could not start or read the store at all.
  std::optional<size_t> Culprit() const {
    if (blame_previous_) return next_ > 0 ? std::optional(next_ - 1) : std::nullopt;
    if (object_ != nullptr) return next_ - 1;
    return next_ > 0 ? std::optional(next_) : std::nullopt;
  }

 private:
  void StartObject() {
    const std::vector<std::string_view> fields = Split(header_, " ");
    if (fields.empty() || next_ >= asked_.size() || fields[0] != asked_[next_]) {
      // The object before this answer held other bytes than its header claimed.
      blame_previous_ = true;
      error_ = fmt::format("git cat-file --batch printed {} for {}", Quoted(Cap(header_, 100)),
                           next_ < asked_.size() ? asked_[next_] : "no object asked");
      return;
    }
    ++next_;
    if (fields.size() == 2 && fields[1] == "missing") {
      read_.Missing.emplace_back(fields[0]);
      return;
    }
    const std::optional<uint64_t> size = fields.size() == 3 ? ParseUint(fields[2]) : std::nullopt;
    if (!size || *size == UINT64_MAX) {
      blame_previous_ = true;  // This one, counted as answered.
      error_ = fmt::format("git cat-file --batch printed {}", Quoted(Cap(header_, 100)));
      return;
    }
    id_ = std::string(fields[0]);
    read_.Sizes.insert_or_assign(id_, *size);
    object_ = &read_.Bytes[id_];
    object_->clear();
    size_ = *size;
    size_left_ = *size;
    left_ = *size + 1;
    hasher_.emplace(id_.size() == 64 ? crypto::Algorithm::kSha256 : crypto::Algorithm::kSha1);
    hasher_->Update(fmt::format("{} {}", fields[1], *size));
    hasher_->Update(std::string_view("\0", 1));
  }

  void FinishObject() {
    if (hasher_->HexDigest() == id_) read_.Verified.insert(id_);
    object_ = nullptr;
    hasher_.reset();
  }

  ObjectBytes& read_;
  const uint64_t keep_;
  std::span<const std::string> asked_;
  // The next of `asked_` to be answered.
  size_t next_ = 0;
  bool blame_previous_ = false;
  std::string header_;
  std::string id_;
  // The bytes of the object being read, while its bytes or the line feed after them are still to come.
  std::string* object_ = nullptr;
  uint64_t size_ = 0;
  uint64_t size_left_ = 0;
  uint64_t left_ = 0;
  std::optional<crypto::Hasher> hasher_;
  std::optional<std::string> error_;
};

// Enough of the end of git's standard error to say why it failed.
constexpr size_t kKeptComplaint = 64 << 10;

}  // namespace

Result<ObjectBytes> ReadObjects(const Context& ctx, std::string_view checkout,
                                std::span<const std::string> ids, uint64_t keep) {
  ObjectBytes read;
  std::vector<std::string> asked;
  for (const std::string& id : ids) {
    if (IsObjectID(id)) asked.push_back(id);
  }
  // An object that git cannot give as its header says ends the reading: it counts as missing, and the rest
  // is read again by another process, so that one bad object file costs one process more.
  for (size_t from = 0; from < asked.size();) {
    const std::span<const std::string> rest = std::span(asked).subspan(from);
    std::string lines;
    for (const std::string& id : rest) lines.append(id).push_back('\n');
    BatchReader reader(read, keep, rest);
    const GitResult batch = RunGit(ctx, {"cat-file", "--batch"},
                                   {.WorkDir = std::string(checkout),
                                    .Stdin = std::move(lines),
                                    .OnOutput =
                                        [&](std::string_view stream, std::string_view bytes) {
                                          if (stream == proc::kStdout) reader.Take(bytes);
                                        },
                                    .KeepLast = kKeptComplaint});
    Status done = batch.OK() ? reader.Finish() : Errorf("git cat-file --batch failed: {}", batch.Message());
    if (done) break;
    TRY(ctx.Check());
    const std::optional<size_t> culprit = reader.Culprit();
    if (!culprit || *culprit >= rest.size()) return Error(done.error());
    const std::string& bad = rest[*culprit];
    read.Bytes.erase(bad);
    read.Sizes.erase(bad);
    read.Verified.erase(bad);
    read.Missing.push_back(bad);
    from += *culprit + 1;
  }
  return read;
}

}  // namespace qv::gitops
