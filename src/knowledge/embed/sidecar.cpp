/*
 * Turns texts into vectors by posting them to the service's /internal/embed endpoint. EmbedBatch
 * and Embed both cut their texts with Prepare and go through Send, which returns one slot per text
 * and leaves it empty when no usable vector came. Embed alone uses the cache, keyed by the digest
 * of the prepared text. Failures to get a readable answer go to the debug log rather than to the
 * caller, who sees empty vectors.
 */
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "knowledge/embed/embed.h"
#include "platform/httpx/client.h"

namespace qv::embed {
namespace {

constexpr Duration kTimeout = 120s;
constexpr size_t kMinAnswerLimit = 32 << 20;

// Borrows the texts and the identity, so both must outlive the call that encodes it. The identity
// is written flat, as three keys beside the texts.
struct Request {
  std::span<const std::string> Texts;
  const embed::Identity* Identity = nullptr;

  static void Fields(auto& self, auto&& field) {
    field("texts", self.Texts);
    field("model", self.Identity->Model);
    field("version", self.Identity->Version);
    field("dimension", self.Identity->Dimension);
  }
};

// Every key is optional; `model`, `version`, `dimension` and `dim` are the older form of `identity`.
struct Answer {
  std::optional<embed::Identity> Identity;
  // In these four fields an empty string or 0 stands for an absent key, which SameModel passes
  // over.
  std::string Model;
  std::string Version;
  int64_t Dimension = 0;
  int64_t Dim = 0;
  std::vector<Vector> Vectors;

  static void Fields(auto& self, auto&& field) {
    field("identity", self.Identity);
    field("model", self.Model);
    field("version", self.Version);
    field("dimension", self.Dimension);
    field("dim", self.Dim);
    field("vectors", self.Vectors);
  }
};

// An answer without an identity is taken to come from the default model.
bool SameModel(const Answer& answer, const embed::Identity& own) {
  if (answer.Identity && *answer.Identity != own) return false;
  if (!answer.Model.empty() && answer.Model != own.Model) return false;
  if (!answer.Version.empty() && answer.Version != own.Version) return false;
  if (answer.Dimension != 0 && answer.Dimension != own.Dimension) return false;
  if (answer.Dim != 0 && answer.Dim != own.Dimension) return false;
  // The older fields can refuse an answer but cannot vouch for one: when `own` is not the default,
  // an answer without `identity` is refused even if its `model` matches.
  return answer.Identity || own == DefaultIdentity();
}

// A vector of zeros has no direction, so no cosine could be taken of it.
bool Usable(const Vector& vector, int64_t dimension) {
  return std::cmp_equal(vector.size(), dimension) &&
         std::any_of(vector.begin(), vector.end(), [](float value) { return value != 0; });
}

// Allows 32 bytes for each number, 1024 for each text and 65536 for the rest. One text of width
// 768 comes to 91136 bytes, so the floor of 33554432 applies; the sum passes it from 1309 texts
// on.
size_t AnswerLimit(size_t texts, int64_t dimension) {
  const size_t width = dimension > 0 ? static_cast<size_t>(dimension) : 4096;
  return std::max(kMinAnswerLimit, texts * (width * 32 + 1024) + 65536);
}

}  // namespace

Identity DefaultIdentity() { return {.Model = "BAAI/bge-base-en-v1.5", .Version = "v1.5", .Dimension = 768}; }

// Returns a view into `text`, so the caller's string must outlive it. The cut steps back while it
// would land inside a UTF-8 character: with limit 4, "abcé!" has the second byte of "é" at offset
// 4, and the result is "abc".
std::string_view Prepare(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && utf8::IsContinuation(text[cut])) --cut;
  return text.substr(0, cut);
}

// Trailing slashes go because Send appends a path that starts with one. The cache takes its width
// from identity_, which therefore has to be initialised first.
Sidecar::Sidecar(std::string_view url, logging::Logger log)
    : identity_(DefaultIdentity()),
      base_(TrimRight(url, "/")),
      log_(std::move(log)),
      cache_(RecentVectors(kCacheSize, static_cast<size_t>(identity_.Dimension))) {}

std::vector<Vector> Sidecar::EmbedBatch(const Context& ctx, std::span<const std::string> texts) {
  std::vector<std::string> prepared;
  prepared.reserve(texts.size());
  for (const std::string& text : texts) prepared.emplace_back(Prepare(text));
  return Send(ctx, prepared);
}

// Expects texts already cut by Prepare. The result has the length of `prepared` on every path, and
// an empty span sends no request.
std::vector<Vector> Sidecar::Send(const Context& ctx, std::span<const std::string> prepared) {
  std::vector<Vector> vectors(prepared.size());
  if (prepared.empty()) return vectors;

  const Request request{.Texts = prepared, .Identity = &identity_};
  const Result<httpx::Response> response =
      httpx::Client(kTimeout).Do(ctx, httpx::PostJSON(base_ + "/internal/embed", request),
                                 AnswerLimit(prepared.size(), identity_.Dimension));
  // Must come before the general failure below, which would otherwise report a service that did
  // answer as unreachable.
  if (!response && response.error().Is(httpx::kErrBodyTooLarge)) {
    log_.Debug("embed sidecar answer unreadable — lexical fallback", {{"err", response.error()}});
    return vectors;
  }
  if (!response) {
    log_.Debug("embed sidecar unreachable — lexical fallback", {{"url", base_}, {"err", response.error()}});
    return vectors;
  }
  if (response->Status != 200) {
    log_.Debug("embed sidecar error — lexical fallback", {{"status", response->Status}});
    return vectors;
  }
  Result<Answer> answer = response->JSON<Answer>();
  if (!answer) {
    log_.Debug("embed sidecar answer unreadable — lexical fallback", {{"err", answer.error()}});
    return vectors;
  }
  if (!SameModel(*answer, identity_)) return vectors;
  // Surplus vectors are ignored, and texts beyond the last vector keep their empty slots.
  const size_t usable = std::min(vectors.size(), answer->Vectors.size());
  for (size_t i = 0; i < usable; ++i) {
    if (Usable(answer->Vectors[i], identity_.Dimension)) vectors[i] = std::move(answer->Vectors[i]);
  }
  return vectors;
}

Vector Sidecar::Embed(const Context& ctx, std::string_view text) {
  // A finished context yields nothing even for a text that the cache holds.
  if (IsBlank(text) || ctx.Done()) return {};
  const std::string prepared(Prepare(text));
  const RecentVectors::Digest key = RecentVectors::DigestOf(prepared);
  // The lock ends with this initialiser, so it is not held during the request. Two callers may
  // thus miss the same text and both ask; the later Insert then keeps the vector already held.
  if (Vector held = cache_.Lock()->Find(key); !held.empty()) return held;
  std::vector<Vector> answered = Send(ctx, std::span(&prepared, 1));
  // Returning before the insertion keeps failures out of the cache, so the next call asks again.
  if (answered.size() != 1 || answered.front().empty()) return {};
  cache_.Lock()->Insert(key, answered.front());
  return std::move(answered.front());
}

}  // namespace qv::embed
