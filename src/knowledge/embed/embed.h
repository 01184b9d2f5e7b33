#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/guarded.h"
#include "knowledge/embed/recent_vectors.h"
#include "platform/logging/logger.h"

// Text to embedding vectors, from the embedding service at EMBEDDING_SIDECAR_URL. Nothing here fails loudly:
// whatever goes wrong, the caller gets an empty vector and searches lexically.
namespace qv::embed {

using Vector = std::vector<float>;

// The model that made a vector. Corpus generations keep it, so that vectors of two models are never compared.
struct Identity {
  std::string Model;
  std::string Version;
  int64_t Dimension = 0;

  bool Valid() const { return !Model.empty() && !Version.empty() && Dimension > 0; }
  bool operator==(const Identity&) const = default;

  static void Fields(auto& self, auto&& field) {
    field("model", self.Model);
    field("version", self.Version);
    field("dimension", self.Dimension);
  }
};

// The model that the service runs and that memory rows are sized for.
Identity DefaultIdentity();

// Safe for concurrent use.
class Embedder {
 public:
  virtual ~Embedder() = default;

  // Empty when the text gets no vector.
  virtual Vector Embed(const Context& ctx, std::string_view text) = 0;
  // As many entries as texts, in their order; an entry is empty where that text got no usable vector.
  virtual std::vector<Vector> EmbedBatch(const Context& ctx, std::span<const std::string> texts) = 0;
  // The model that the vectors come from; not Valid() for an embedder that makes none.
  virtual embed::Identity Identity() const { return {}; }
};

// Used when no service is configured. It touches no network.
class Disabled final : public Embedder {
 public:
  Vector Embed(const Context& ctx, std::string_view text) override;
  std::vector<Vector> EmbedBatch(const Context& ctx, std::span<const std::string> texts) override;
};

// The client of the service. One batch is one request; single texts are cached, the 500 used last.
class Sidecar final : public Embedder {
 public:
  static constexpr size_t kCacheSize = 500;
  // Longer texts are cut to this many bytes, on a character boundary.
  static constexpr size_t kMaxTextBytes = 8000;

  Sidecar(std::string_view url, logging::Logger log);

  Vector Embed(const Context& ctx, std::string_view text) override;
  std::vector<Vector> EmbedBatch(const Context& ctx, std::span<const std::string> texts) override;
  embed::Identity Identity() const override { return identity_; }

  // Takes the memory of a full cache at once, for a client that lives as long as the process: what it holds
  // is then the same after the first text as after the thousandth. A client made for one use takes the
  // cache's index with its first vector, and grows the rest as it fills.
  void ReserveCache() { cache_.Lock()->Reserve(); }

 private:
  std::vector<Vector> Send(const Context& ctx, std::span<const std::string> prepared);

  const embed::Identity identity_;
  const std::string base_;
  const logging::Logger log_;
  Guarded<RecentVectors> cache_;
};

// A Sidecar when `url` is not blank, else Disabled.
std::shared_ptr<Embedder> New(std::string_view url, const logging::Logger& log);

// `text` cut to at most `limit` bytes without splitting a character.
std::string_view Prepare(std::string_view text, size_t limit = Sidecar::kMaxTextBytes);

struct QueryVector {
  Vector Values;
  // "ok", "disabled", "unavailable", or "not_requested" for a blank text. Searches report it.
  std::string Status;
};

// The vector of a search text. `embedder` may be null, which counts as disabled.
QueryVector Query(const Context& ctx, Embedder* embedder, std::string_view text);

}  // namespace qv::embed
