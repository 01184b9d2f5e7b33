/*
 * Turns the loosely typed parameters of an MCP server proposal into the registry's record and a
 * list of repository ids. StrList and StrMap absorb the different shapes of a value,
 * MCPServerInput assembles and validates the record, and MCPRepoIDs checks the ids.
 * ValidateMCPServerAdd runs both conversions and drops their results, so a proposal is checked by
 * the code that converts it.
 */
#include "assistant/actions/mcp_input.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace qv::actions {
namespace {

// Lists may come as lists, as JSON texts of lists, or as texts cut at commas, line breaks and, with
// `blanks`, blanks.
std::vector<std::string> StrList(const json::Value& value, bool blanks) {
  std::vector<std::string> list;
  const auto from_items = [&](const json::Array& items) {
    for (const json::Value& item : items) {
      if (std::string text = Pstr(item); !text.empty()) list.push_back(std::move(text));
    }
  };
  if (value.IsArray()) {
    from_items(value.Items());
    return list;
  }
  if (value.IsString()) {
    const std::string_view text = Trim(value.String());
    // A text that starts with "[" but does not parse as a list falls through to the cutting below.
    if (text.starts_with('[')) {
      if (const Result<json::Value> parsed = json::Parse(text); parsed && parsed->IsArray()) {
        from_items(parsed->Items());
        return list;
      }
    }
    const std::string_view separators = blanks ? ",\n\r " : ",\n\r";
    size_t start = 0;
    // Runs one step past the end so that the last piece is added too. With `blanks`, "a, b" gives
    // "a" and "b": the piece between comma and blank has no length and is skipped.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && separators.find(text[i]) == std::string_view::npos) continue;
      if (i > start) list.emplace_back(Trim(text.substr(start, i - start)));
      start = i + 1;
    }
    return list;
  }
  if (std::string text = Pstr(value); !text.empty()) list.push_back(std::move(text));
  return list;
}

Result<StringMap<std::string>> StrMap(const json::Value& value) {
  StringMap<std::string> map;
  const json::Value* object = &value;
  json::Value parsed;
  if (value.IsString()) {
    if (IsBlank(value.String())) return map;
    Result<json::Value> decoded = json::Parse(value.String());
    if (!decoded || !decoded->IsObject()) return Error("must be a JSON object of name → secrets-store ref");
    // Keeps the decoded object alive for the loop below, which reads it through a pointer.
    parsed = std::move(*decoded);
    object = &parsed;
  } else if (value.IsNull()) {
    return map;
  } else if (!value.IsObject()) {
    return Error("must be an object of name → secrets-store ref");
  }
  for (const auto& [name, entry] : object->Members()) map.insert_or_assign(name, Pstr(entry));
  return map;
}

}  // namespace

Result<mcpreg::Input> MCPServerInput(const Params& params) {
  mcpreg::Input input{
      .Name = Pstr(params["name"]),
      .DisplayName = Pstr(params["display_name"]),
      .Transport = Pstr(params["transport"]),
      .Command = Pstr(params["command"]),
      .Args = StrList(params["args"], false),
      .URL = Pstr(params["url"]),
      .Vendors = StrList(params["vendors"], true),
  };
  if (input.Transport.empty()) input.Transport = input.URL.empty() ? "stdio" : "http";
  input.Headers = TRY(StrMap(params["headers"]).Wrap("headers"));
  input.Env = TRY(StrMap(params["env"]).Wrap("env"));
  // Comes after all fields are set, as the rules apply to the whole record, including the
  // transport chosen above.
  TRY(input.Validate());
  return input;
}

Result<std::vector<int64_t>> MCPRepoIDs(const Params& params) {
  std::vector<int64_t> ids;
  for (const std::string& entry : StrList(params["repo_ids"], true)) {
    // Each entry is a text by now, so 2.5 is refused: Num gives -1 for the text "2.5", where it
    // would truncate the number 2.5 to 2.
    const Number id = Num(json::Value(entry));
    if (id.Value < 1) return Errorf("repo_ids must be repository ids, got {}", ShortQuoted(entry));
    ids.push_back(id.Value);
  }
  return ids;
}

Status ValidateMCPServerAdd(const Params& params) {
  TRY(MCPServerInput(params));
  TRY(MCPRepoIDs(params));
  return {};
}

}  // namespace qv::actions
