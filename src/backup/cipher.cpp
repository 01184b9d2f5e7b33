/*
 * Encrypts and decrypts a payload as a stream of separately sealed chunks. EncWriter gathers input
 * and holds back up to one full chunk, because only Close tells which chunk is the last; DecReader
 * finds the last one by reading a byte ahead. Both sides count chunks from 0 and must build the
 * same nonce for each, so their counters and `last` flags have to stay in step.
 */
#include "backup/cipher.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "backup/format.h"
#include "base/crypto.h"

namespace qv::backup {
namespace {

constexpr size_t kSealedChunk = kChunkSize + crypto::kGcmTagSize;

// Three zero bytes, the counter in eight bytes with the highest first, then the flag. Chunk 1 in
// mid-stream has 1 in byte 10 and 0 in byte 11.
std::string Nonce(uint64_t counter, bool last) {
  std::string nonce(crypto::kGcmNonceSize, '\0');
  for (int i = 0; i < 8; ++i) nonce[3 + i] = static_cast<char>((counter >> (56 - 8 * i)) & 0xff);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

}  // namespace

EncWriter::EncWriter(std::string_view key, archive::Sink to) : key_(key), to_(std::move(to)) {
  pending_.reserve(2 * kChunkSize);
}

Status EncWriter::Write(std::string_view bytes) {
  if (closed_) return Error("backup: write after close");
  // Whole chunks of a large write are sealed where they lie.
  if (pending_.empty()) {
    // Strictly greater: a chunk that is exactly full may be the last and must wait.
    while (bytes.size() > kChunkSize) {
      TRY(Seal(bytes.substr(0, kChunkSize), false));
      bytes.remove_prefix(kChunkSize);
    }
  }
  pending_ += bytes;
  size_t sealed = 0;
  while (pending_.size() - sealed > kChunkSize) {
    TRY(Seal(std::string_view(pending_).substr(sealed, kChunkSize), false));
    sealed += kChunkSize;
  }
  pending_.erase(0, sealed);
  return {};
}

Status EncWriter::Close() {
  if (closed_) return {};
  // Set before sealing, so that a last chunk is sealed at most once.
  closed_ = true;
  TRY(Seal(pending_, true));
  pending_.clear();
  return {};
}

archive::Sink EncWriter::Input() {
  // Captures `this`, so the writer must stay in place while the sink is used.
  return [this](std::string_view bytes) { return Write(bytes); };
}

Status EncWriter::Seal(std::string_view chunk, bool last) {
  const std::string sealed = TRY(crypto::AesGcmSeal(key_, Nonce(counter_, last), chunk));
  // Advances before the sink runs, so a failing sink cannot lead to a repeated nonce.
  ++counter_;
  return to_(sealed);
}

DecReader::DecReader(std::string_view key, archive::Source from, bool key_checked)
    : key_(key), from_(std::move(from)), key_checked_(key_checked) {
  sealed_.reserve(kSealedChunk + 1);
}

Result<size_t> DecReader::Read(std::span<char> buffer) {
  // A loop, since an empty last chunk opens to no bytes.
  while (handed_ == plain_.size()) {
    if (done_) return 0;
    TRY(OpenNext());
  }
  const size_t size = std::min(buffer.size(), plain_.size() - handed_);
  std::memcpy(buffer.data(), plain_.data() + handed_, size);
  handed_ += size;
  return size;
}

archive::Source DecReader::Output() {
  return [this](std::span<char> buffer) { return Read(buffer); };
}

Status DecReader::OpenNext() {
  // A chunk is the last when the source ends before or right after it: one byte more tells.
  size_t have = carry_ ? 1 : 0;
  sealed_.resize(kSealedChunk + 1);
  while (have < sealed_.size()) {
    const size_t got = TRY(from_(std::span<char>(sealed_).subspan(have)));
    if (got == 0) break;
    have += got;
  }
  const bool last = have <= kSealedChunk;
  carry_ = !last;
  const size_t chunk_size = std::min(have, kSealedChunk);
  Result<std::string> opened =
      crypto::AesGcmOpen(key_, Nonce(counter_, last), std::string_view(sealed_).substr(0, chunk_size));
  if (!opened) {
    if (counter_ == 0 && !key_checked_)
      return Errorf("{} (or the payload is damaged)", Error(kErrWrongPassphrase));
    return Errorf("backup payload is damaged or truncated at chunk {}", counter_);
  }
  // The extra byte is the first of the next chunk.
  if (carry_) sealed_[0] = sealed_[kSealedChunk];
  ++counter_;
  plain_ = std::move(*opened);
  handed_ = 0;
  done_ = last;
  return {};
}

}  // namespace qv::backup
