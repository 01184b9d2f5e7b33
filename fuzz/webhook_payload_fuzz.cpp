// The input is the JSON payload of a webhook delivery.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "fuzz/harness.h"
#include "intake/webhooks/payload.h"
#include "intake/webhooks/webhooks.h"
#include "platform/injectscan/injectscan.h"

namespace qv::fuzz {
namespace {

// The guard leaves no hidden instruction behind in any key or string.
void CheckGuarded(const json::Value& value) {
  // Strings are scanned, and arrays and objects lead down to further strings. Numbers, booleans
  // and null hold no text and fall through.
  if (value.IsString()) {
    for (const injectscan::Finding& finding : injectscan::Scan(value.String()).Findings) {
      Require(finding.Kind != injectscan::kCommentImperative && finding.Kind != injectscan::kInvisibleChars);
    }
  } else if (value.IsArray()) {
    for (const json::Value& item : value.Items()) CheckGuarded(item);
  } else if (value.IsObject()) {
    for (const auto& [key, member] : value.Members()) {
      // The key is wrapped as a JSON string so that it takes the same branch as a string value.
      CheckGuarded(json::Value(key));
      CheckGuarded(member);
    }
  }
}

void CheckFitted(const json::Object& payload, size_t limit) {
  const webhooks::Fitted fitted = webhooks::FitPayload(payload, limit);
  const Result<json::Value> reread = json::Parse(fitted.Text);
  Require(reread.has_value() && reread->IsObject());
  // A payload that was not cut has to be the plain encoding, byte for byte, so the flag cannot
  // hide a change.
  if (!fitted.Truncated) RequireEqual(fitted.Text, json::Encode(payload));
  // Text may exceed the limit only in the cut form that carries an excerpt, where the wrapping
  // itself takes room. The excerpt is counted in characters: at a limit of 64 it has at most 16,
  // which take 64 bytes at most in UTF-8 before JSON escaping.
  if (fitted.Text.size() > limit) {
    Require(fitted.Truncated && reread->Has("excerpt"));
    Require(utf8::Count((*reread)["excerpt"].String()) <= limit / 4);
  }
}

}  // namespace

void Run(std::string_view input) {
  const Result<json::Object> payload = json::Decode<json::Object>(input);
  if (!payload) return;
  for (const size_t limit : {64, 300, 4096}) CheckFitted(*payload, limit);

  const json::Object guarded = webhooks::SanitizeStrings(*payload);
  CheckGuarded(json::Value(guarded));
  const std::string text = webhooks::UnescapedJSON(guarded);
  Require(text.ends_with('\n') && json::Parse(text).has_value());

  for (const auto& [key, member] : *payload) {
    const std::string token = webhooks::HeaderToken(key);
    // A key is taken whole, apart from blanks around it, or not at all. A shortened or altered
    // token could be mistaken for a different key.
    Require(token.empty() || token == Trim(key));
    Require(token.size() <= 64 && token.find_first_of(" \n\"'{}<>") == std::string::npos);
  }
}

}  // namespace qv::fuzz
