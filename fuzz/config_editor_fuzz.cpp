// The input is an edit of the Ask vendor's settings file: a key on the first line, the value on the second
// and the file's old content after them. The file is read both as JSON and as TOML.

#include <optional>
#include <string>
#include <string_view>

#include "assistant/commands/config.h"
#include "base/json.h"
#include "base/text.h"
#include "fuzz/harness.h"

namespace qv::fuzz {
namespace {

constexpr std::string_view kCanary = "canary-4f1d9e";

struct Edit {
  std::string_view Key;
  std::string_view Value;
  std::string_view Old;
};

Edit Cut3(std::string_view input) {
  const auto first = Cut(input, "\n");
  const auto second = Cut(first.After, "\n");
  return {first.Before, second.Before, second.After};
}

// What the command accepts as a key before it edits: segments of letters, digits, "_" and "-".
bool IsKey(std::string_view key) {
  for (const std::string_view segment : Split(key, ".")) {
    if (segment.empty() ||
        segment.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The value under a dotted key of a JSON document, or null.
const json::Value* At(const json::Value& document, std::string_view key) {
  const json::Value* current = &document;
  for (const std::string_view segment : Split(key, ".")) {
    current = current->IsObject() ? current->Find(segment) : nullptr;
    if (current == nullptr) return nullptr;
  }
  return current;
}

void CheckJSON(const Edit& edit) {
  const Result<std::string> set = commands::EditJSONConfig(edit.Old, edit.Key, std::string(edit.Value));
  if (set) {
    const json::Value document = json::Parse(*set).value();
    const json::Value* stored = At(document, edit.Key);
    Require(stored != nullptr);
    const Result<json::Value> parsed = json::Parse(edit.Value);
    // As written and read back: the writer stores invalid UTF-8 as U+FFFD.
    const json::Value expected = parsed ? *parsed : json::Value(std::string(edit.Value));
    RequireEqual(json::Encode(*stored), json::Encode(json::Parse(json::Encode(expected)).value()));
    // Setting what is set changes nothing, and what was set can be removed.
    RequireEqual(commands::EditJSONConfig(*set, edit.Key, std::string(edit.Value)).value(), *set);
    Require(commands::EditJSONConfig(*set, edit.Key, std::nullopt).has_value());
  }
  const std::string key = std::string(edit.Key) + ".apiToken";
  if (const auto secret = commands::EditJSONConfig(edit.Old, key, std::string(kCanary)); secret) {
    Require(!commands::MaskJSONConfig(*secret).contains(kCanary) || edit.Old.contains(kCanary) ||
            edit.Key.contains(kCanary));
  }
  commands::MaskJSONConfig(edit.Old);
}

bool MayHoldMultiLineValue(std::string_view text) {
  return text.find_first_of("[{") != std::string_view::npos || text.contains(R"(""")") ||
         text.contains("'''");
}

void CheckTOML(const Edit& edit) {
  const Result<std::string> set = commands::EditTOMLConfig(edit.Old, edit.Key, std::string(edit.Value));
  if (set) {
    Require(set->ends_with('\n'));
    // A value that opens over several lines and never closes hides every key line after it, so a second
    // edit adds its line again; the file was no valid TOML to begin with.
    if (!MayHoldMultiLineValue(edit.Old) && !MayHoldMultiLineValue(edit.Value)) {
      RequireEqual(commands::EditTOMLConfig(*set, edit.Key, std::string(edit.Value)).value(), *set);
      Require(commands::EditTOMLConfig(*set, edit.Key, std::nullopt).has_value());
    }
  }
  if (const auto secret = commands::EditTOMLConfig(edit.Old, "api_key", std::string(kCanary)); secret) {
    Require(!commands::MaskTOMLConfig(*secret).contains(kCanary) || edit.Old.contains(kCanary) ||
            edit.Key.contains(kCanary));
  }
  commands::MaskTOMLConfig(edit.Old);
}

}  // namespace

void Run(std::string_view input) {
  const Edit edit = Cut3(input);
  if (!IsKey(edit.Key)) return;
  CheckJSON(edit);
  CheckTOML(edit);
}

}  // namespace qv::fuzz
