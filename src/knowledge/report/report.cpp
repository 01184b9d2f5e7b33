/*
 * Condenses the lane statuses of a search report into one retrieval mode and one status, then puts
 * both and the report itself into the answer object. Response and Include call each other down the
 * tree of nested reports, so a nested lane can raise the mode of its parent or degrade its status.
 */
#include "knowledge/report/report.h"

#include <utility>

namespace qv::report {
namespace {

constexpr std::string_view kNotRequested = "not_requested";

void Default(std::string& status, std::string_view fallback) {
  if (status.empty()) status = fallback;
}

struct Summary {
  bool VectorOK = false;
  bool LexicalOK = false;
  bool Degraded = false;
};

void Include(Summary& summary, Retrieval& nested) {
  // The count of 0 does no harm, because just a nested partial or unavailable degrades the parent;
  // no_match, denied and no_repository do not. The call also fills the nested report's defaults
  // before the parent is written out.
  const json::Object answer = nested.Response({}, 0);
  summary.VectorOK = summary.VectorOK || nested.Vector == "ok";
  summary.LexicalOK = summary.LexicalOK || nested.Lexical == "ok";
  const std::string& status = answer["retrieval_status"].String();
  summary.Degraded = summary.Degraded || status == "partial" || status == "unavailable";
}

}  // namespace

void Retrieval::RecordTextLane(std::string_view status) { (Recent ? Listing : Lexical) = status; }

json::Object Retrieval::Response(json::Object object, int64_t count) {
  Summary summary{.VectorOK = Vector == "ok", .LexicalOK = Lexical == "ok"};
  for (const std::string* status : {&Vector, &Lexical, &Embedding, &Listing, &Scope}) {
    summary.Degraded = summary.Degraded || *status == "unavailable";
  }
  summary.Degraded = summary.Degraded || Vector == "incompatible";
  for (auto& [id, nested] : Repositories) {
    if (nested) Include(summary, *nested);
  }
  if (CrossRepo) Include(summary, *CrossRepo);

  std::string mode = Recent                                  ? "recent"
                     : summary.VectorOK && summary.LexicalOK ? "hybrid"
                     : summary.VectorOK                      ? "vector"
                     : summary.LexicalOK                     ? "lexical"
                                                             : "none";
  std::string status = count > 0 ? "ok" : "no_match";
  if (Scope == "no_repository" || Scope == "denied") status = Scope;
  // Degradation is applied last and replaces even a scope status: denied with a failed embedding
  // and a working lexical lane ends as partial. A recency listing never has mode none, so its
  // Listing decides instead.
  if (summary.Degraded) {
    status = mode == "none" || (Recent && Listing != "ok") ? "unavailable" : "partial";
  }

  // Has to precede the conversion to JSON below. Scope gets no default, so an empty one is left
  // out of the JSON.
  for (std::string* lane : {&Embedding, &Vector, &Lexical, &Listing, &Reranker})
    Default(*lane, kNotRequested);
  Default(Freshness, "unknown");
  Default(Coverage, "unknown");

  object.Set("retrieval_mode", std::move(mode));
  object.Set("retrieval_status", std::move(status));
  object.Set("retrieval", json::Value(*this));
  return object;
}

}  // namespace qv::report
