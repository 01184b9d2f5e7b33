/*
 * Chooses between the service's client and the embedder that makes no vectors, and turns the
 * outcome of embedding a search text into a status.
 */
#include "knowledge/embed/embed.h"

#include "base/text.h"

namespace qv::embed {

Vector Disabled::Embed(const Context&, std::string_view) { return {}; }

// One empty vector for each text, so results still pair with texts by position.
std::vector<Vector> Disabled::EmbedBatch(const Context&, std::span<const std::string> texts) {
  return std::vector<Vector>(texts.size());
}

std::shared_ptr<Embedder> New(std::string_view url, const logging::Logger& log) {
  if (IsBlank(url)) return std::make_shared<Disabled>();
  return std::make_shared<Sidecar>(Trim(url), log);
}

QueryVector Query(const Context& ctx, Embedder* embedder, std::string_view text) {
  if (IsBlank(text)) return {.Status = "not_requested"};
  // Asked before embedding, since the empty vector of Disabled would otherwise be reported as
  // unavailable.
  if (embedder == nullptr || dynamic_cast<Disabled*>(embedder) != nullptr) return {.Status = "disabled"};
  Vector vector = embedder->Embed(ctx, text);
  if (vector.empty()) return {.Status = "unavailable"};
  return {.Values = std::move(vector), .Status = "ok"};
}

}  // namespace qv::embed
