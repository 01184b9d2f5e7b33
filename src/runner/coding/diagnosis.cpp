/*
 * Sorts a failure into a known class, leaves feedback on it in the shared AgentState, and reports
 * the finding.
 */
#include "runner/coding/diagnosis.h"

#include <utility>

#include "base/json.h"
#include "vault/redactor.h"

namespace qv::runner::coding {

const Diagnosis::Finding* Diagnosis::Classify(std::string_view failure) {
  // Redaction comes first because the error context and the Finding are both built from this text.
  std::string text = vault::Redact(failure).Text;
  std::optional<classify::ErrorClass> error_class = classify::Classify(text);
  agent_.ErrorContext = classify::BuildRemediationBlock(error_class, text);
  // An unknown failure has still set the error context, but it counts nothing and leaves last_ at
  // the earlier finding.
  if (!error_class) return nullptr;
  // The first failure of a class gives 1, the second 2, which makes Escalates true.
  const int64_t repeat = ++agent_.ErrorClassCounts[error_class->Key];
  last_ = Finding{std::move(*error_class), repeat, std::move(text)};
  return &*last_;
}

void Diagnosis::Report(const Finding& finding, int64_t run_id, std::string_view source) const {
  json::Object payload{{"class", finding.Class.Key},
                       {"severity", finding.Class.Severity},
                       {"hint", finding.Class.Hint},
                       {"repeat", finding.Repeat}};
  if (!source.empty()) payload.Set("source", source);
  run_.Emit("error_classified", std::move(payload), run_id);
}

void Diagnosis::LogEscalation(std::string_view message, const Finding& finding) const {
  run_.Worker.Log.Warn(
      message,
      {{"class", finding.Class.Key}, {"count", finding.Repeat}, {"severity", finding.Class.Severity}});
}

}  // namespace qv::runner::coding
