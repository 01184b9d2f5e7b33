/*
 * Turns the raw standard output of a run into the fields of an AgentResult. ReadAntigravityOutput
 * first tries the text as one JSON record; failing that, it feeds each JSON line to
 * AntigravityEventStream and lets Finish fill the result. A final record inside the stream goes
 * through the same ReadAntigravityRecord as a lone record, so both forms are read alike. Text with
 * nothing recognisable in it becomes the answer itself.
 */
#include "backends/vendors/antigravity/output.h"

#include <cmath>
#include <string>
#include <utility>

#include "backends/vendors/json_view.h"
#include "backends/vendors/loose_json.h"
#include "base/collections.h"
#include "base/text.h"
#include "platform/coerce/coerce.h"

namespace qv::vendors {
namespace {

TokenUsage ReadAntigravityUsage(const json::Value& usage) {
  return {
      .InputTokens = FirstPositive(usage, {"input_tokens", "inputTokens", "prompt_tokens"}),
      .OutputTokens = FirstPositive(usage, {"output_tokens", "outputTokens", "completion_tokens"}),
      .CacheCreationTokens = FirstPositive(usage, {"cache_creation_input_tokens", "cacheCreationInputTokens",
                                                   "cache_write_tokens", "cache_creation_tokens"}),
      .CacheReadTokens = FirstPositive(
          usage, {"cache_read_tokens", "cache_read_input_tokens", "cacheReadInputTokens", "cached_tokens"}),
  };
}

// Zero, negative and infinite amounts are passed over, so a total_cost_usd of 0 beside a cost_usd
// of 0.02 gives 0.02. With neither usable the cost is 0.
double ReadAntigravityCost(const json::Value& record) {
  for (const std::string_view key : {"total_cost_usd", "cost_usd"}) {
    if (const double cost = coerce::Float(record[key]).value_or(0); cost > 0 && std::isfinite(cost)) {
      return cost;
    }
  }
  return 0;
}

void ReadAntigravityRecord(const json::Value& record, AgentResult& result) {
  // The id already in the result is the last resort: the caller's, or the one that Finish took
  // from the stream.
  result.SessionID =
      FirstNonEmpty(record["conversation_id"].String(), record["session_id"].String(), result.SessionID);
  result.Result =
      Trim(FirstNonEmpty(record["response"].String(), record["result"].String(), result.RawOutput));
  result.NumTurns = FirstPositive(record, {"num_turns", "turns"});
  result.CostUSD = ReadAntigravityCost(record);
  result.Usage = ReadAntigravityUsage(record["usage"]);
  // An empty status counts as success. Any other unlisted one is kept as the Subtype, and its
  // message goes into both Error and Errors.
  if (!IsOneOf(record["status"].String(), {"", "SUCCESS", "COMPLETED"})) {
    result.Subtype = record["status"].String();
    result.Error = record["error"].String();
    if (!result.Error.empty()) result.Errors.push_back(result.Error);
  }
  AppendAll(result.Errors, Transform(record["errors"].Items(), CoerceText));
}

// A stream that ended after its first line is one JSON object too.
bool IsEvent(const json::Value& object) {
  const std::string& event = object["event"].String();
  // The payload must sit under the event's own name, as in {"event":"init","init":{}}; a plain
  // record with an unrelated "event" field is thus still read as a record.
  return IsOneOf(event, {"init", "step_update", "result"}) && object[event].IsObject();
}

class AntigravityEventStream {
 public:
  void Add(const JSONView& line) {
    NoteSession(line);
    const std::string event = line.Text("event");
    const JSONView* body = line.Object(event);
    if (body == nullptr) return;
    if (event == "init") {
      NoteSession(*body);
      // A later init without a model leaves the earlier name in place.
      model_ = Or(body->Text("model"), model_);
    } else if (event == "step_update") {
      AddStep(*body);
    } else if (event == "result") {
      record_ = line.Get("result");
    }
  }

  void Finish(AgentResult& result) && {
    result.Model = std::move(model_);
    // No step or record left a trace, so the output is taken as plain text.
    if (record_.IsNull() && answer_.empty() && usage_.empty() && turns_ == 0) {
      result.Result = Trim(result.RawOutput);
      return;
    }
    result.SessionID = Or(session_id_, result.SessionID);
    // The final record outranks the text, turns and usage gathered from the steps.
    if (!record_.IsNull()) return ReadAntigravityRecord(record_, result);
    result.Result = Trim(answer_);
    result.NumTurns = turns_;
    if (!usage_.empty()) result.Usage = ReadAntigravityUsage(json::Parse(usage_).value_or(json::Value()));
  }

 private:
  void NoteSession(const JSONView& object) {
    if (std::string id = object.Text("conversation_id"); !id.empty()) session_id_ = std::move(id);
  }

  void AddStep(const JSONView& step) {
    NoteSession(step);
    // Only a finished agent response is a turn: one such step seen first in another state and then
    // as DONE adds 1, not 2.
    if (step.Text("step_type") == "agent_response" && step.Text("state") == "DONE") ++turns_;
    // Each usage replaces the one before and is not added to it. Parsing waits until Finish, so
    // only the last is ever parsed.
    if (const JSONView* usage = step.Object("usage"); usage != nullptr && !usage->empty()) {
      usage_ = step.Source("usage");
    }
    answer_ += step.Text("text_delta");
  }

  std::string session_id_;
  std::string model_;
  std::string answer_;
  int64_t turns_ = 0;
  std::string_view usage_;  // The last one with members, as it stands in the output.
  json::Value record_;
};

}  // namespace

void ReadAntigravityOutput(AgentResult& result) {
  const auto whole = json::Parse(Trim(result.RawOutput));
  // An empty object or a value without members is no record and takes the line-by-line path.
  if (whole && !whole->Members().empty() && !IsEvent(*whole)) return ReadAntigravityRecord(*whole, result);

  AntigravityEventStream stream;
  ForEachJSONLine(result.RawOutput, [&](const JSONView& line) { stream.Add(line); });
  std::move(stream).Finish(result);
}

}  // namespace qv::vendors
