/*
 * Finds the calls to a run's tool servers in the JSON lines that an agent program leaves behind.
 * Auditor first indexes the run's tools by full name, then takes the lines in order, since a
 * Claude result refers back to a call read earlier. Claude calls and results are separate blocks
 * joined by id, while a Codex item holds both at once. Both forms go through Record, which finds
 * the server, marks denied calls and keeps a redacted preview of the input.
 */
#include "mcp/mcpreg/mount/audit.h"

#include <utility>

#include "base/stable_sort.h"
#include "base/text.h"
#include "base/time.h"
#include "mcp/mcpreg/formats.h"
#include "vault/safe_text.h"

namespace qv::mcpreg {
namespace {

constexpr size_t kMaxPreview = 400;

// The second pass is for a secret that was passed as a number or as a whole JSON value.
std::string Preview(const json::Value& input) {
  if (input.IsNull()) return {};
  // Texts are redacted before encoding, because JSON writes a secret like pa"ss as pa\"ss, which
  // would no longer match.
  return vault::Excerpt(json::Encode(vault::RedactTexts(input)), kMaxPreview);
}

int64_t ResultSize(const json::Value& result) {
  if (result.IsNull()) return 0;
  // This counts bytes: "héllo" is 6, and [1, 2] is encoded as [1,2], which is 5.
  return result.IsString() ? std::ssize(result.String()) : std::ssize(json::Encode(result));
}

bool IsBefore(const json::Value& timestamp, std::optional<Time> since) {
  // A line with no stamp, or with one that cannot be read, is not taken as early and so is kept.
  if (!since || !timestamp.IsString()) return false;
  const Result<Time> at = ParseRFC3339(timestamp.String());
  return at && *at < *since;
}

class Auditor {
 public:
  explicit Auditor(const RunTools& tools) : denied_(tools.Denied), servers_(Keys(tools.Classes)) {
    for (const auto& [server, classes] : tools.Classes) {
      for (const auto& [tool, tool_class] : classes) {
        // The full name has lost the tool's own spelling, so it is kept here: mcp__git__log_all
        // leads back to log.all.
        known_[FullToolName(server, tool)] = {server, tool, std::string(ToJSON(tool_class))};
      }
    }
    StableSort(servers_, std::greater<>(), [](const std::string& name) { return name.size(); });
  }

  void Read(std::string_view line, std::optional<Time> since) {
    if (!MayMatter(line)) return;
    const Result<json::Value> parsed = json::Parse(line);
    if (!parsed) return;
    const json::Value& record = *parsed;
    if (IsBefore(record["timestamp"], since)) return;

    for (const json::Value& block : record["message"]["content"].Items()) {
      if (block["type"].String() == "tool_use") ReadClaudeCall(block);
      if (block["type"].String() == "tool_result") ReadClaudeResult(block);
    }
    if (record["type"].String() == "item.completed" && record["item"]["type"].String() == "mcp_tool_call") {
      ReadCodexCall(record["item"]);
    }
  }

  std::vector<Call> Calls() && { return std::move(calls_); }

 private:
  // Spares most of a long transcript from being parsed.
  bool MayMatter(std::string_view line) const {
    if (!line.starts_with('{')) return false;
    // A result block refers to its call by id alone, so such a line is worth parsing only once a
    // call with an id is recorded.
    return ContainsAnyOf(line, {"mcp__", "mcp_tool_call"}) ||
           (!by_id_.empty() && line.contains("tool_result"));
  }

  std::optional<Call> Lookup(std::string_view name) const {
    // An exact match brings the class along. Otherwise the prefix gives the server and the class
    // stays empty: for mcp__git__hub__list, git__hub is tried before git, so the tool is list and
    // not hub__list.
    if (const Call* known = FindOrNull(known_, name)) return *known;
    for (const std::string& server : servers_) {
      if (const auto tool = CutPrefix(name, FullToolName(server, ""))) {
        return Call{server, std::string(*tool)};
      }
    }
    return std::nullopt;
  }

  // Null for a tool of none of the run's servers.
  Call* Record(std::string_view name, const json::Value& input) {
    std::optional<Call> call = Lookup(name);
    if (!call) return nullptr;
    call->Denied = call->Class.empty() || denied_.contains(name);
    call->InputPreview = Preview(input);
    // The pointer holds only until the next call is added, which is why by_id_ keeps positions
    // instead.
    return &calls_.emplace_back(std::move(*call));
  }

  // A call shows both in the program's output and in its transcript.
  void ReadClaudeCall(const json::Value& block) {
    const std::string& id = block["id"].String();
    // A repeated id is dropped. A call without an id is recorded each time it appears, and no
    // result can be joined to it.
    if (by_id_.contains(id)) return;
    if (Record(block["name"].String(), block["input"]) != nullptr && !id.empty()) {
      by_id_[id] = calls_.size() - 1;
    }
  }

  void ReadClaudeResult(const json::Value& block) {
    const size_t* position = FindOrNull(by_id_, block["tool_use_id"].String());
    if (position == nullptr) return;
    calls_[*position].IsError = block["is_error"].Bool();
    calls_[*position].ResultBytes = ResultSize(block["content"]);
  }

  void ReadCodexCall(const json::Value& item) {
    Call* call = Record(FullToolName(item["server"].String(), item["tool"].String()), item["arguments"]);
    if (call == nullptr) return;
    // Any error that is not null counts, even an empty object.
    call->IsError = item["status"].String() == "failed" || !item["error"].IsNull();
    call->ResultBytes = ResultSize(item["result"]);
  }

  // Belongs to the caller's RunTools, which must outlive the Auditor.
  const StringSet& denied_;
  std::vector<std::string> servers_;  // Longest first, since one name may begin another.
  StringMap<Call> known_;
  StringMap<size_t> by_id_;
  std::vector<Call> calls_;
};

}  // namespace

json::Object Call::Payload() const {
  return {{"server", Server},
          {"tool", Tool},
          {"class", Class},
          {"is_error", IsError},
          {"denied", Denied},
          {"result_bytes", ResultBytes},
          {"input_preview", InputPreview}};
}

std::vector<Call> AuditCalls(const RunTools& tools, std::span<const std::string_view> lines,
                             std::optional<Time> since) {
  // Without servers Lookup could match nothing, so the lines need not be read.
  if (tools.Classes.empty()) return {};
  Auditor auditor(tools);
  // MayMatter wants the brace as the first character, so indentation has to go.
  for (const std::string_view line : lines) auditor.Read(Trim(line), since);
  return std::move(auditor).Calls();
}

}  // namespace qv::mcpreg
